// The reconfigure and period threads of the legacy feed, and applying a fetched config.

#include <sbs1tcp/feed/periodic_reconfigure.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <libcommon/global_initializers.h>
#include <libcommon/monitor.h>
#include <libcommon/options.h>
#include <libcommon/util_text.h>
#include <libcommon/util_thread.h>
#include <networking/feed_config_fetcher.h>
#include <sbs1tcp/daemon/process_control.h>
#include <sbs1tcp/feed/feed_flags.h>
#include <sbs1tcp/feed/feed_request.h>
#include <sbs1tcp/settings/receiver_globals.h>

namespace kivo::decoder {

namespace {

// The member as the MLAT client takes it: a node of the document it may keep reading.
cjsonnode* mutable_child(cjsonnode& parent, const char* name) {
    for (cjsonnode* item = parent.child.get(); item != nullptr; item = item->next.get()) {
        if (item->name && std::strcmp(item->name.get(), name) == 0) {
            return item;
        }
    }
    return nullptr;
}

void set_status(const char* key, std::string value) {
    Monitor::instance().impl.set(key, std::move(value));
}

// Ends the reconfigure thread's wait on the signal when the stop is requested from outside.
class SignalWaker final : public kivo::libcommon::StopSignal::Waker {
public:
    SignalWaker(std::mutex& mutex, std::condition_variable& changed)
        : m_mutex(mutex), m_changed(changed) {}
    // Taking the mutex closes the gap between the waiter's test of its condition and its falling
    // asleep; a notification sent in that gap would be lost and the thread would sleep on through
    // the stop.
    void wake() noexcept override {
        const std::lock_guard lock(m_mutex);
        m_changed.notify_all();
    }

private:
    std::mutex& m_mutex;
    std::condition_variable& m_changed;
};

}  // namespace

// The static runs the global set-up once, before the first client is built, and keeps it until the
// program ends. The client is given the address of the stop signal, so the signal has to outlive
// it.
std::unique_ptr<kivo::libcommon::ISimpleHttpClient> make_feed_configuration_client(
    const kivo::libcommon::StopSignal& stop, std::chrono::seconds timeout) {
    static const kivo::libcommon::KIVOGlobalInitializers initializers;
    return std::make_unique<kivo::libcommon::HttpFallback>(
        std::make_unique<kivo::libcommon::SimpleCurl>(timeout, true, &stop));
}

// Despite its name this only wakes the reconfigure loop; whether the loop then fetches again or
// ends depends on running(). The flag stays set until the wait consumes it, so a signal sent while
// a configuration is being fetched or applied is not lost.
void PeriodicReconfigure::Signal::signal_stop() {
    const std::lock_guard lock(m_mutex);
    m_wake = true;
    m_changed.notify_one();
}

// A negative period becomes 0 and a timeout below one second becomes 1. The signal is held by a
// shared pointer because the sender receives it too. The own stop is built on the outer one.
PeriodicReconfigure::PeriodicReconfigure(std::shared_ptr<kivo::networking::ReceiverACSender> sender,
                                         std::int64_t period_sec, std::int64_t http_timeout_sec,
                                         Dependencies dependencies)
    : m_period(std::max<std::int64_t>(period_sec, 0)),
      m_http_timeout(std::max<std::int64_t>(http_timeout_sec, 1)),
      m_sender(std::move(sender)),
      m_signal(std::make_shared<Signal>()),
      m_dependencies(std::move(dependencies)),
      m_stop(m_dependencies.outer_stop) {}

PeriodicReconfigure::~PeriodicReconfigure() {
    stop_thread();
}

// The pause grows by one step per failure in a row until it reaches the maximum: the third failure
// waits three steps, unless that exceeds the limit. A negative count is treated as zero.
std::int64_t PeriodicReconfigure::backoff_seconds(std::int64_t failures) {
    return std::min(kBackoffStepSeconds * std::max<std::int64_t>(failures, 0), kBackoffMaxSeconds);
}

// A second call while the threads exist does nothing, and a stopped object cannot be started again
// because its stop request stays set. The running flag must be set before the threads are created,
// since both loops test it at once and would end.
void PeriodicReconfigure::start_thread() {
    if (m_reconfigure_thread.joinable() || m_stop.requested()) {
        return;
    }
    m_is_running = true;
    m_reconfigure_thread = std::jthread([this] { reconfigure_thread(); });
    m_period_thread = std::jthread([this] { periodic_thread(); });
}

// Both stop conditions are set before the wake-up, and the wake-up comes before the joins, as a
// thread still asleep would block its join. The sender is stopped last: until the reconfigure
// thread has ended, it could still start the sender again. Calling this twice is harmless to the
// threads, because joined ones are no longer joinable.
void PeriodicReconfigure::stop_thread() {
    m_is_running = false;
    m_stop.request();
    m_signal->signal_stop();
    for (auto* thread : {&m_period_thread, &m_reconfigure_thread}) {
        if (thread->joinable()) {
            thread->join();
        }
    }
    if (m_sender) {
        m_sender->stop_thread();
    }
}

bool PeriodicReconfigure::running() const {
    return m_is_running.load() && !m_stop.requested();
}

// Waits in steps of one second and wakes the reconfigure loop whenever the period has passed. The
// next deadline counts from the moment of the signal, so periods may stretch slightly but never
// pile up. With a period of 0 the signal is raised after every step.
void PeriodicReconfigure::periodic_thread() {
    const DaemonClock& clock = *m_dependencies.clock;
    const auto period = clock.seconds(m_period);
    auto deadline = clock.steady_now() + period;
    while (running()) {
        if (clock.wait_seconds(m_stop, 1)) {
            return;
        }
        if (clock.steady_now() >= deadline) {
            m_signal->signal_stop();
            deadline = clock.steady_now() + period;
        }
    }
}

// Runs the fetch, parse and apply cycle. After a success the thread sleeps until the signal is
// raised; after a failure it pauses for the backoff time and tries again by itself. It ends on a
// stop or when apply() refuses to go on.
void PeriodicReconfigure::reconfigure_thread() {
    util::util_thread_set_name("reconfigure_thread");
    if (m_sender) {
        m_sender->context()->enable_monitor(&Monitor::instance().impl);
    }
    const char* key = libcommon_impl::lc_arg("kivokey", "");
    if (*key == '\0') {
        // Start-up starts the feed only with a key.
        std::printf("[feed][e]This code should never be reached!\n");
        global_terminate();
        return;
    }
    std::printf("[feed][i]Downloading configuration\n");
    kivo::networking::FeedConfigFetcher fetcher(key, libcommon_impl::lc_arg("receiver", "unknown"),
                                                &m_stop);
    fetcher.set_http_client(
        m_dependencies.make_http_client(m_stop, std::chrono::seconds(m_http_timeout)));
    if (std::strcmp(libcommon_impl::lc_arg("use-http", "no"), "yes") == 0) {
        fetcher.use_http();
    }
    const std::string extra = feed_request_extra(FeedRequestFacts::from_globals());
    fetcher.use_extra(extra.c_str());

    // The registration is declared after the waker and is therefore destroyed first, so the stop
    // signal cannot call a waker that no longer exists.
    SignalWaker waker(m_signal->m_mutex, m_signal->m_changed);
    const kivo::libcommon::StopSignal::Registration registration(m_stop, waker);
    bool applied = false;
    std::int64_t failures = 0;
    FeedDecoderSettings remembered;  // all zero: the first configuration configures the decoder
    for (;;) {
        if (!running()) {
            break;
        }
        std::printf("[feed][d]Fetching configuration\n");
        // The cache path is passed only until a configuration has been applied; later rounds fetch
        // with an empty path.
        const std::string cache_path =
            applied ? std::string{} : libcommon_impl::lc_arg("local-config-cache-path", "");
        // The fault check goes along with the fetch, so the answer's content can be judged there
        // and not just its syntax.
        std::unique_ptr<cjson> document =
            kivo::networking::fetch_and_parse_config(fetcher, cache_path, feed_answer_fault);
        // A document without a "feed" object passes the fault check but gives no settings here,
        // and so is handled as a failed fetch.
        const std::optional<FeedSettings> settings =
            document ? parse_feed_settings(*document) : std::nullopt;
        if (!settings) {
            // The cap keeps the counter from growing without limit during a long outage.
            failures = std::min(failures + 1, kBackoffMaxSeconds);
            const std::int64_t pause = backoff_seconds(failures);
            std::printf(applied ? "[feed][i]Failed, Sleeping %lld seconds\n"
                                : "[feed][i]Failed on start, Sleeping %lld seconds\n",
                        static_cast<long long>(pause));
            std::fflush(stdout);
            m_dependencies.clock->wait_seconds(m_stop, pause);
            continue;
        }
        // A configuration that arrives during the stop starts nothing.
        if (!running() || !apply(*document, *settings, remembered, applied)) {
            // A false result from apply() ends this thread for good, which happens when the
            // network is disabled by option or a stop has come in between.
            break;
        }
        std::fflush(stdout);
        wait_for_wake_up();
        applied = true;
        failures = 0;
        // Kept for the next round, where apply() compares it with the new answer to decide whether
        // the decoder needs configuring again.
        remembered = settings->decoder;
    }
    std::printf("[feed][x]Feeding thread terminated\n");
    std::fflush(stdout);
}

// The condition also tests running(), because an outside stop notifies without setting the flag.
// Clearing the flag merges all signals raised so far into one new round.
void PeriodicReconfigure::wait_for_wake_up() {
    std::unique_lock lock(m_signal->m_mutex);
    m_signal->m_changed.wait(lock, [this] { return m_signal->m_wake || !running(); });
    m_signal->m_wake = false;
}

// Brings one configuration into effect: decoder first, then the global flags, status values, MLAT,
// statistics and airports, with the sender last so that it starts with everything else in place.
// Returns false when the reconfigure thread should end.
bool PeriodicReconfigure::apply(cjson& document, const FeedSettings& settings,
                                const FeedDecoderSettings& remembered, bool applied_before) {
    const FeedDecoderSettings& decoder = settings.decoder;
    // The ground flag is compared with the global and the other decoder values with those of the
    // previous round, so a change in either configures the decoder again.
    if (settings.ground != g_feed_ground.load() || decoder != remembered) {
        std::printf("[feed][i]configuring decoder\n");
        g_feed_ground = settings.ground;
        if (m_dependencies.processing_configure_decoder) {
            m_dependencies.processing_configure_decoder(
                settings.ground, decoder.latitude, decoder.longitude, decoder.range_air,
                decoder.range_gnd, decoder.altitude, decoder.fix_count,
                decoder.global_decoding_only);
        }
    } else {
        std::printf("[feed][i]decoder config not changed\n");
    }

    g_feed_nonadsb = settings.nonadsb;
    g_feed_timing_required = settings.timestamps ? 1 : 0;
    g_feed_mobile = settings.mobile;
    g_feed_extended_addresses = settings.extended_addresses;

    const kivo::libcommon::RadarId radar_id = settings.radar_id();
    // The code bytes come from the service like every other text of the answer.
    set_status("feed_alias", util::escape_control_chars(radar_id.get_ascii_id()));
    set_status("feed_type", util::escape_control_chars(settings.feed_type));
    set_status("feed_legacy_id", util::escape_control_chars(settings.feed_id));
    set_status("wifi_allowed", std::to_string(settings.wants_wifi));

    if (g_start_mlat.load() && m_dependencies.mlat_configure) {
        // The argument is null when the document has no "mlat" member.
        m_dependencies.mlat_configure(mutable_child(document, "mlat"));
    }

    const FeedOptions options = FeedOptions::from_option_store();
    // The orderly stop has already asked the statistics to end: starting them now would leave a
    // thread nobody stops.
    if (settings.stats && !options.no_stats && running()) {
        // True only for the first configuration applied; later rounds still make the call, but
        // with false.
        const bool start = !applied_before;
        if (m_dependencies.enable_stats) {
            m_dependencies.enable_stats(settings.feed_id.c_str(), radar_id.type_letter(), start);
        }
    }

    // The lines already end in a newline. They hold text from the service, so they must not be
    // used as a printf format.
    for (const std::string& line : settings.dropped_servers) {
        std::fputs(line.c_str(), stdout);
    }
    std::optional<std::vector<kivo::networking::ACServer>> servers =
        choose_servers(settings, options);
    // The decoder, flags and statistics are already set at this point; a disabled network only
    // keeps the airports and the sender from being set up.
    if (!servers) {
        std::printf("[feed][i]Network disabled by --net-host=disabled\n");
        return false;
    }

    // The airports are committed once, after the whole list was added. An answer without airports
    // calls neither function, so an earlier list is not touched from here.
    if (!settings.airports.empty()) {
        for (const auto& [latitude, longitude] : settings.airports) {
            if (m_dependencies.add_airport) {
                m_dependencies.add_airport(latitude, longitude);
            }
        }
        if (m_dependencies.commit_airports) {
            m_dependencies.commit_airports();
        }
    }
    g_feed_config_received = true;

    // The steps above take time, so the stop is tested once more before a sender is started.
    if (!running()) {
        return false;
    }
    apply_sender(sender_settings(settings, options, std::move(*servers)));
    return true;
}

void PeriodicReconfigure::apply_sender(SenderSettings&& s) {
    if (!m_sender) {
        return;
    }
    // An unchanged configuration is skipped only while the sender is ready. A sender that is not
    // ready is restarted even with identical settings.
    if (m_sender->is_same_config(s.servers, s.feed_name, s.key, s.interval, s.ground_interval,
                                 s.max_age, s.metadata, s.mode, s.filtering, s.radar_id) &&
        m_sender->is_ready()) {
        std::printf("[feed][d]configuration not changed\n");
        return;
    }
    std::printf("[feed][i]configuration changed\n");
    std::printf("[feed][i]defined %zu server%s\n", s.servers.size(),
                s.servers.size() > 1 ? "s" : "");
    std::printf(g_feed_timing_required.load() != 0 ? "[feed][c]Timestamps: required\n"
                                                   : "[feed][c]Timestamps: optional\n");
    // Only the upper four bits of the kind count: 0x40 to 0x4F print the line, 0x50 does not.
    if ((s.radar_id.kind() & 0xF0) == 0x40) {
        std::printf("[feed][c]Send extended-addr data (non-ICAO, DF18): %s\n",
                    g_feed_extended_addresses.load() ? "enabled" : "disabled");
    }
    std::fflush(stdout);
    // The old thread must have ended before its settings are replaced, and the new one may start
    // only afterwards. The texts and the server list are moved away here, so nothing below may
    // read them from the settings. Handing over the signal gives the sender the means to wake the
    // reconfigure loop.
    m_sender->stop_thread();
    m_sender->configure(std::move(s.servers), std::move(s.feed_name), std::move(s.key), s.interval,
                        s.ground_interval, s.max_age, s.metadata, s.mode, s.filtering, s.radar_id);
    m_sender->start_thread(m_signal);
}

}  // namespace kivo::decoder
