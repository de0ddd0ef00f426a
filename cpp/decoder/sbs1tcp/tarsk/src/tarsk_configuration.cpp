// Fetches and validates the tarsk configuration, applying an answer only when all of it is sound.

#include "tarsk/tarsk_configuration.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <utility>

#include <fmt/core.h>
#include <libcommon/answer_members.h>
#include <libcommon/cjson.h>
#include <libcommon/util_thread.h>
#include <boost/asio/error.hpp>

namespace kivo::tarsk {

namespace {

constexpr std::uint64_t kMebibyte = std::uint64_t{1} << 20;

// What the enable rule and the stored values take from one answer.
struct Answer {
    std::uint64_t enabled = 0;
    std::uint64_t sent = 0;
    std::optional<std::uint64_t> limit;
    std::uint32_t legacy_radar_id = 0;
    std::uint64_t radar_id = 0;
    bool spare_updates = false;
    TarskConfigurationPlace place;
    TarskConfigurationNetwork network;
};

// A port beyond 16 bits names no endpoint, and cutting it would name another one: it reads
// as 0, which the enable rule refuses.
std::uint16_t port_or_zero(std::uint64_t port) {
    return port <= std::numeric_limits<std::uint16_t>::max() ? static_cast<std::uint16_t>(port) : 0;
}

// The whole answer is read before any of it is used, so one that breaks a bound (a number
// that is none, a host that is no host name) changes nothing.
std::optional<Answer> read_answer(const cjsonnode& document) {
    kivo::libcommon::StrictMembers m(document);
    Answer a;
    a.enabled = m.count("enabled").value_or(0);
    a.sent = m.exact<std::uint64_t>("sent_current_month_bytes").value_or(0);
    a.limit = m.exact<std::uint64_t>("limit_month_megabytes");
    a.legacy_radar_id = m.exact<std::uint32_t>("legacy_radar_id").value_or(0);
    a.radar_id = m.exact<std::uint64_t>("radar_id").value_or(0);
    a.spare_updates = m.count("enable_spare_updates") == 1U;
    a.place.latitude = m.real<float>("latitude").value_or(0.0F);
    a.place.longitude = m.real<float>("longitude").value_or(0.0F);
    a.place.altitude = m.real<float>("altitude").value_or(0.0F);
    a.place.max_airborne_range = m.real<float>("max_airborne_range").value_or(350.0F);
    a.network.host = m.host("endpoint_host");
    a.network.port = port_or_zero(m.count("endpoint_port").value_or(0));
    if (!m.well_formed()) {
        return std::nullopt;
    }
    return a;
}

// The budget in bytes; a limit too large for 64 bits cannot be used up.
std::uint64_t budget_bytes(std::uint64_t limit_megabytes) {
    constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
    return limit_megabytes > kLargest / kMebibyte ? kLargest : limit_megabytes * kMebibyte;
}

}  // namespace

TarskConfiguration::TarskConfiguration(const std::string& kivo_key,
                                       std::chrono::seconds refresh_period, FeedService service,
                                       const kivo::libcommon::StopSignal& stop,
                                       const kivo::libcommon::Clock& clock)
    : m_kivo_key(kivo_key),
      // A period of 0 would fetch back to back.
      m_refresh_period(clock.seconds(std::max(refresh_period, kMinimumRefreshPeriod).count())),
      m_service(std::move(service)),
      m_stopping(&stop),
      m_work(boost::asio::make_work_guard(m_io)),
      m_refresh_timer(m_io) {}

TarskConfiguration::~TarskConfiguration() {
    terminate();
}

void TarskConfiguration::initialize() {
    if (m_initialized.exchange(true)) {
        return;
    }
    fetch_config();
    periodic_refresh();
    m_worker = std::jthread([this] {
        util::util_thread_set_name("tarsk-config");
        m_io.run();
    });
}

void TarskConfiguration::terminate() {
    m_stopping.request();
    m_work.reset();
    m_io.stop();
    if (m_worker.joinable()) {
        m_worker.join();
    }
}

void TarskConfiguration::set_refresh_callback(std::function<void()> callback) {
    const std::lock_guard lock(m_mutex);
    m_refresh_callback = std::move(callback);
}

TarskConfigurationNetwork TarskConfiguration::get_network_endpoint() const {
    const std::lock_guard lock(m_mutex);
    return m_network;
}

TarskConfigurationPlace TarskConfiguration::get_place() const {
    const std::lock_guard lock(m_mutex);
    return m_place;
}

void TarskConfiguration::periodic_refresh() {
    m_refresh_timer.expires_after(m_refresh_period);
    m_refresh_timer.async_wait(
        [this](const boost::system::error_code& error) { on_periodic_refresh(error); });
}

void TarskConfiguration::on_periodic_refresh(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    fmt::print("[i]PacketSenderConfiguration::on_periodic_refresh: refreshing configuration\n");
    fetch_config();
    std::function<void()> callback;
    {
        const std::lock_guard lock(m_mutex);
        callback = m_refresh_callback;
    }
    if (callback) {
        callback();
    }
    periodic_refresh();
}

void TarskConfiguration::fetch_config() {
    if (m_kivo_key.empty()) {
        m_enabled = false;
        return;
    }
    // The key is encoded: a "&" or "#" in it must not change the request.
    const std::string url = m_service.base_url + "/tarsk_feeder.php?key=" + url_encoded(m_kivo_key);
    kivo::libcommon::HttpResponse response;
    try {
        const std::unique_ptr<kivo::libcommon::ISimpleHttpClient> client =
            m_service.make_client(m_stopping);
        client->set_answer_cap(kivo::libcommon::kMaxAnswerBytes);
        response = client->fetch(url, std::nullopt);
    } catch (const std::exception&) {
        // A client that cannot be set up is one more failed fetch, never the end of the thread.
        response.curl_code = CURLE_FAILED_INIT;
    }
    if (response.curl_code != CURLE_OK) {
        fmt::print(
            "[e]PacketSenderConfiguration::fetch_config(): Unable to fetch configuration for "
            "tarsk receiver\n");
        return;
    }
    apply_answer(response.body);
}

void TarskConfiguration::apply_answer(std::string_view body) {
    cjson document;
    std::optional<Answer> answer;
    // An answer past its bound is not even parsed: it fares like one that does not parse.
    if (body.size() <= kivo::libcommon::kMaxAnswerBytes && document.parse_cc(body) != 0 &&
        document.child) {
        answer = read_answer(document);
    }
    if (!answer) {
        fmt::print(
            "[e]PacketSenderConfiguration::fetch_config(): Unable to parse jsoned response\n");
        return;
    }
    if (answer->enabled == 0) {
        m_enabled = false;
        fmt::print(
            "[i]PacketSenderConfiguration::fetch_config(): Tarsk configuration for this receiver "
            "is disabled\n");
        return;
    }
    if (!answer->limit || answer->sent >= budget_bytes(*answer->limit)) {
        m_enabled = false;
        return;
    }

    m_legacy_radar_id = answer->legacy_radar_id;
    m_radar_id = answer->radar_id;
    m_spare_updates = answer->spare_updates;
    const TarskConfigurationNetwork network = answer->network;
    {
        const std::lock_guard lock(m_mutex);
        m_place = answer->place;
        m_network = network;
    }
    if (network.host.empty() || network.port == 0) {
        fmt::print(
            "[i]PacketSenderConfiguration::fetch_config(): Wrong config specified. Got host: {} "
            "and port: {}\n",
            network.host, network.port);
        m_enabled = false;
        return;
    }
    m_enabled = true;
}

}  // namespace kivo::tarsk
