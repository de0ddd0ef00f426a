#include "tarsk/tarsk_configuration.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <limits>
#include <utility>

#include <fmt/core.h>
#include <libcommon/cjson.h>
#include <libcommon/util_text.h>
#include <libcommon/util_thread.h>
#include <boost/asio/error.hpp>

namespace kivo::tarsk {

namespace {

constexpr std::uint64_t kMebibyte = std::uint64_t{1} << 20;

// A member's text; nothing when the answer lacks it or it is an object or an array.
std::optional<std::string_view> member_text(const cjsonnode& answer, const char* key) {
    const cjsonnode* node = answer[key];
    if (node->type != cjson_type::value || !node->value) {
        return std::nullopt;
    }
    return std::string_view(node->value.get());
}

// Decimal digits that fit T. Anything else (a sign, a fraction, letters, too many digits) is
// read as if the member were missing, so no answer can make a conversion fail.
template <typename T>
std::optional<T> decimal_member(const cjsonnode& answer, const char* key) {
    const auto text = member_text(answer, key);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    T value = 0;
    const char* const end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, value);
    if (error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

float float_member(const cjsonnode& answer, const char* key, float def) {
    const auto text = member_text(answer, key);
    return text ? util::str2float(std::string(*text).c_str()) : def;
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
                                       std::chrono::steady_clock::duration second)
    : m_kivo_key(kivo_key),
      // A period of 0 would fetch back to back.
      m_refresh_period(second * std::max(refresh_period, kMinimumRefreshPeriod).count()),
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
    m_worker = std::thread([this] {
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
        response = m_service.make_client(m_stopping)->fetch(url, std::nullopt);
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
    cjson answer;
    if (answer.parse_cc(body) == 0 || !answer.child) {
        fmt::print(
            "[e]PacketSenderConfiguration::fetch_config(): Unable to parse jsoned response\n");
        return;
    }
    if (decimal_member<std::uint64_t>(answer, "enabled").value_or(0) == 0) {
        m_enabled = false;
        fmt::print(
            "[i]PacketSenderConfiguration::fetch_config(): Tarsk configuration for this receiver "
            "is disabled\n");
        return;
    }
    const std::uint64_t sent =
        decimal_member<std::uint64_t>(answer, "sent_current_month_bytes").value_or(0);
    const auto limit = decimal_member<std::uint64_t>(answer, "limit_month_megabytes");
    if (!limit || sent >= budget_bytes(*limit)) {
        m_enabled = false;
        return;
    }

    m_legacy_radar_id = decimal_member<std::uint32_t>(answer, "legacy_radar_id").value_or(0);
    m_radar_id = decimal_member<std::uint64_t>(answer, "radar_id").value_or(0);
    m_spare_updates = decimal_member<std::uint64_t>(answer, "enable_spare_updates") == 1U;
    TarskConfigurationPlace place;
    place.latitude = float_member(answer, "latitude", 0.0F);
    place.longitude = float_member(answer, "longitude", 0.0F);
    place.altitude = float_member(answer, "altitude", 0.0F);
    place.max_airborne_range = float_member(answer, "max_airborne_range", 350.0F);
    TarskConfigurationNetwork network;
    network.host = std::string(member_text(answer, "endpoint_host").value_or(""));
    network.port = static_cast<std::uint16_t>(
        decimal_member<std::uint32_t>(answer, "endpoint_port").value_or(0));
    {
        const std::lock_guard lock(m_mutex);
        m_place = place;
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
