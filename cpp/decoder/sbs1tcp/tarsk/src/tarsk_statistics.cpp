// The statistics thread: hourly reports, and a pause the stop request wakes.

#include "tarsk/tarsk_statistics.h"

#include <exception>
#include <memory>
#include <utility>

#include <fmt/core.h>
#include <libcommon/answer_members.h>
#include <libcommon/util_thread.h>
#include <boost/asio/post.hpp>

#include "tarsk/tarsk_configuration.h"

namespace kivo::tarsk {

namespace {

// Wakes the pause when the stop is requested, for the span of one pause. Registered before the
// pause takes its lock: the stop takes that lock, so a pause that found no request yet is
// inside its wait by the time it is woken.
class PauseWaker final : public kivo::libcommon::StopSignal::Waker {
public:
    PauseWaker(const kivo::libcommon::StopSignal& stop, std::mutex& mutex,
               std::condition_variable& wake)
        : m_mutex(mutex), m_wake(wake), m_registration(stop, *this) {}

    void wake() noexcept override {
        { const std::lock_guard lock(m_mutex); }
        m_wake.notify_all();
    }

private:
    std::mutex& m_mutex;
    std::condition_variable& m_wake;
    kivo::libcommon::StopSignal::Registration m_registration;
};

}  // namespace

TarskStatistics::TarskStatistics(std::shared_ptr<TarskConfiguration> configuration,
                                 const kivo::libcommon::StopSignal& stop, Dependencies dependencies,
                                 Options options)
    : m_configuration(std::move(configuration)),
      m_clock(*dependencies.clock),
      m_options(options),
      m_last_report(m_clock.steady_now()),
      m_stopping(&stop),
      m_work(boost::asio::make_work_guard(m_io)),
      m_worker([this] {
          util::util_thread_set_name("tarsk-stats");
          m_io.run();
      }) {}

TarskStatistics::~TarskStatistics() {
    m_stopping.request();
    m_work.reset();
    m_io.stop();
}

void TarskStatistics::update_stats(unsigned int bytes) {
    m_bytes_sent += bytes;
    const auto now = m_clock.steady_now();
    if (now - m_last_report > m_options.report_period) {
        send_stats_to_server(m_bytes_sent);
        m_last_report = now;
        m_bytes_sent = 0;
    }
}

void TarskStatistics::send_stats_to_server(std::uint64_t bytes) {
    boost::asio::post(m_io, [this, bytes] { report(bytes); });
}

void TarskStatistics::report(std::uint64_t bytes) {
    const FeedService& service = m_configuration->feed_service();
    const std::string url = fmt::format("{}/tarsk_stats.php?full_id={}&data_sent={}",
                                        service.base_url, m_configuration->get_radar_id(), bytes);
    // The answer is not read, and a count that no try delivers is given up silently. The cap
    // keeps a runaway answer from filling the memory.
    for (int attempt = 0; attempt < kTriesPerReport; ++attempt) {
        try {
            const std::unique_ptr<kivo::libcommon::ISimpleHttpClient> client =
                service.make_client(m_stopping);
            client->set_answer_cap(kivo::libcommon::kMaxAnswerBytes);
            if (client->fetch(url, std::nullopt).curl_code == CURLE_OK) {
                return;
            }
        } catch (const std::exception&) {
            // A client that cannot be set up counts as a failed try.
        }
        if (!pause()) {
            return;
        }
    }
}

bool TarskStatistics::pause() {
    const PauseWaker waker(m_stopping, m_mutex, m_wake);
    std::unique_lock lock(m_mutex);
    return !m_wake.wait_for(lock, m_options.pause_after_failure,
                            [this] { return m_stopping.requested(); });
}

}  // namespace kivo::tarsk
