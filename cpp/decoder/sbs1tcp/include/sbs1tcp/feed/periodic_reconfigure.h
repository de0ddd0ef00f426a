// Keeps the legacy feed configured: refetches its configuration each period or on demand.

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include <libcommon/cjson.h>
#include <libcommon/simple_curl.h>
#include <libcommon/stop_signal.h>
#include <networking/receiver_ac_sender.h>
#include <sbs1tcp/feed/feed_settings.h>
#include <sbs1tcp/feed/reconfigure_dependencies.h>

namespace kivo::decoder {

// The configuration service's client of the program: verifying, with the time-out, its
// transfers ended by stop.
std::unique_ptr<kivo::libcommon::ISimpleHttpClient> make_feed_configuration_client(
    const kivo::libcommon::StopSignal& stop, std::chrono::seconds timeout);

// Keeps the legacy feed configured: the reconfigure thread fetches the feed configuration,
// applies it and sleeps until it is woken, once a period by the period thread or at once when
// the legacy sender has used up its connection attempts.
class PeriodicReconfigure {
public:
    // The wake-up of the reconfigure thread. A wake-up raised while the thread is busy ends its
    // next wait at once.
    class Signal : public kivo::networking::IACSenderSignal {
    public:
        void signal_stop() override;

    private:
        friend class PeriodicReconfigure;
        std::mutex m_mutex;
        std::condition_variable m_changed;
        bool m_wake = false;
    };

    using Dependencies = ReconfigureDependencies;

    static constexpr std::int64_t kBackoffStepSeconds = 30;
    static constexpr std::int64_t kBackoffMaxSeconds = 600;

    PeriodicReconfigure(std::shared_ptr<kivo::networking::ReceiverACSender> sender,
                        std::int64_t period_sec, std::int64_t http_timeout_sec,
                        Dependencies dependencies = {});
    ~PeriodicReconfigure();
    PeriodicReconfigure(const PeriodicReconfigure&) = delete;
    PeriodicReconfigure& operator=(const PeriodicReconfigure&) = delete;

    // Once; the threads do not start again after stop_thread.
    void start_thread();
    // Cancels a fetch in flight and every wait, joins both threads, then stops the sender. Safe
    // without a start and more than once.
    void stop_thread();

    const std::shared_ptr<Signal>& signal() const { return m_signal; }

    // The pause after the given number of consecutive failures, in seconds.
    static std::int64_t backoff_seconds(std::int64_t failures);

private:
    void reconfigure_thread();
    void periodic_thread();
    bool running() const;
    // False when the thread has to end instead of waiting for the next wake-up.
    bool apply(cjson& document, const FeedSettings& settings, const FeedDecoderSettings& remembered,
               bool applied_before);
    void apply_sender(SenderSettings&& settings);
    void wait_for_wake_up();

    std::int64_t m_period;
    std::int64_t m_http_timeout;
    std::shared_ptr<kivo::networking::ReceiverACSender> m_sender;
    std::shared_ptr<Signal> m_signal;
    std::jthread m_reconfigure_thread;
    std::jthread m_period_thread;

    Dependencies m_dependencies;
    std::atomic<bool> m_is_running{false};
    // Requested by stop_thread, and with the outer stop: ends the fetch and the waits.
    kivo::libcommon::StopSignal m_stop;
};

}  // namespace kivo::decoder
