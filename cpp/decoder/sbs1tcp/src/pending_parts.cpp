// The daemon's parts as start-up drives them, each start and stop in its place in the order.

#include <cstdio>

#include <libcommon/monitor.h>
#include <libcommon/options.h>
#include <libcommon/stop_signal.h>
#include <sbs1tcp/daemon_parts.h>
#include <sbs1tcp/local_servers.h>
#include <sbs1tcp/main_loop.h>
#include <sbs1tcp/mlat_client.h>
#include <sbs1tcp/mlat_thread.h>
#include <sbs1tcp/processing_thread.h>
#include <sbs1tcp/reader_globals.h>
#include <sbs1tcp/reader_thread.h>
#include <sbs1tcp/receiver_config.h>
#include <sbs1tcp/receiver_globals.h>
#include <sbs1tcp/signup_wizard.h>
#include <sbs1tcp/tarsk_feed.h>
#include <sbs1tcp/uat_reader_start.h>
#include <sbs1tcp/web_server.h>
#include <timekeeping/system_time_keeper.h>

namespace kivo::decoder {

// Holds the daemon's long-lived parts and gives start-up one method for each step of creating,
// starting and stopping them. Functions from other modules arrive as hooks in LaterComponents and
// are passed on to the reader, the feed, the processing thread and the main loop as these are
// made. The controller and the feed objects must be made before start_processing, which hands both
// to the processing thread. A null stop signal selects the process-wide one throughout. With
// receiver type None, the reader, controller and processing steps do nothing.
PendingDaemonParts::PendingDaemonParts(const kivo::libcommon::StopSignal* stop,
                                       LaterComponents later, const DaemonClock& clock)
    : m_stop(stop),
      m_later(std::move(later)),
      m_daemon_clock(clock),
      m_clock(std::make_unique<TimeKeeperClock>(timekeeping::SystemTimeKeeper::getInstance())) {
    if (stop != nullptr) {
        m_wait = std::make_unique<StopSignalWait>(*stop);
    } else {
        m_wait = std::make_unique<ProcessStopWait>();
    }
}

// Destruction calls none of the stop methods, so the caller runs them first, in order.
PendingDaemonParts::~PendingDaemonParts() = default;

int PendingDaemonParts::run_wizard(bool reconfigure, bool uat) {
    return signup::start_wizard(reconfigure, uat);
}

int PendingDaemonParts::configure_receiver(kivo::sbs1tcp::AppConfig& app,
                                           kivo::sbs1tcp::ReadingContext& reading,
                                           kivo::sbs1tcp::MLATContext& mlat) {
    ReceiverConfigSeams seams;
    seams.web_server_configure = m_later.web_server_configure;
    seams.mlat_mark_receiver_compatibility = m_later.mlat_mark_receiver_compatibility;
    return kivo_configure(app, reading, mlat, seams);
}

// The receiver type is read once and selects one of two kinds of reader: the UAT types go through
// the start hook, and the others get a ReaderThread owned here.
void PendingDaemonParts::start_reader(const kivo::sbs1tcp::ReadingContext& reading) {
    const ReceiverType type = g_receiver_type.load();
    if (type == ReceiverType::None) {
        return;
    }
    if (type == ReceiverType::UatUdp || type == ReceiverType::UatTcp) {
        if (m_later.start_uat_reader) {
            m_later.start_uat_reader();
            // The UAT reader itself is held behind the hooks, so this flag is the only record here
            // that it needs stopping.
            m_uat_reader = true;
        }
    } else {
        ReaderDependencies seams;
        seams.mark_compatibility = m_later.mlat_mark_receiver_compatibility;
        seams.send_raw = m_later.network_send_raw_data;
        seams.clock = &m_daemon_clock;
        m_reader = std::make_unique<ReaderThread>(
            m_stop != nullptr ? *m_stop : kivo::libcommon::process_stop(), std::move(seams));
        m_reader->start(reading);
    }
    std::printf("[main][i]Reader thread started\n");
}

// Parts that were not started are skipped. Clearing the UAT flag keeps a second call from running
// its stop hook again.
void PendingDaemonParts::stop_reader_and_mlat() {
    if (m_reader) {
        m_reader->stop();
    }
    if (m_uat_reader && m_later.stop_uat_reader) {
        m_later.stop_uat_reader();
        m_uat_reader = false;
    }
    if (m_mlat) {
        m_mlat->stop();
    }
}

void PendingDaemonParts::make_tarsk_controller(const std::shared_ptr<Config>& config) {
    // Without a receiver the pointer stays null, and stop_processing_and_feed allows for that.
    if (g_receiver_type.load() != ReceiverType::None) {
        m_tarsk = kivo::tarsk::create_tarsk_controller(config, m_daemon_clock);
    }
}

bool PendingDaemonParts::synchronise_clock_at_start() {
    if (m_stop != nullptr) {
        // The time queries follow the process-wide stop unless told otherwise.
        timekeeping::SystemTimeKeeper::getInstance().setStopSignal(m_stop);
    }
    // The two flags are sampled here, at the moment of the call, while the GPS time is handed over
    // as a function that can be asked later.
    const MlatTimeNeeds mlat{g_start_mlat.load(), g_mlat_without_gps.load(), m_later.mlat_gps_time};
    // The namespace is needed: the bare name would find this method and not the free function.
    return kivo::decoder::synchronise_clock_at_start(*m_clock, *m_wait, mlat, m_daemon_clock);
}

// Only creates the objects; start_feed sets them going. The split lets other parts take
// m_feed.sender before the feed runs.
void PendingDaemonParts::make_feed_objects(std::uint32_t reconfigure_period_sec) {
    m_feed = kivo::decoder::make_feed_objects(
        m_stop != nullptr ? m_stop : &kivo::libcommon::process_stop(), reconfigure_period_sec,
        m_later.feed_configuration);
}

void PendingDaemonParts::start_feed() {
    start_feed_objects(m_feed);
    std::printf("[main][i]Feed Network client started\n");
}

// Blocks until the loop ends. A restart is made only when the loop ended because of a time jump;
// for other endings control goes back to the caller, which can then stop the parts.
void PendingDaemonParts::run_main_loop() {
    MainLoopSettings settings;
    settings.sync_interval_seconds = time_sync_interval(
        libcommon_impl::lc_arg_numeric<std::int64_t>("time-sync-interval", 1200));
    settings.ignore_time_jumps = libcommon_impl::lc_arg_is_set("ignore-time-jumps", true);
    StatusSources sources;
    sources.rx_stats = m_later.rx_stats;
    // The address is passed, not the value, so the loop sees the variable as it is when it looks.
    sources.rx_stats_file = &g_rx_stats_fp;
    sources.msg_ring_length = m_later.msg_ring_length;
    MainLoop loop(*m_clock, *m_wait, std::move(sources), settings, {&m_daemon_clock, {}});
    if (loop.run() == MainLoop::End::RestartForTimeJump) {
        restart_for_time_jump(Monitor::instance().impl);
    }
}

void PendingDaemonParts::start_processing(const kivo::sbs1tcp::AppConfig& app) {
    // A second call is ignored. Stopping the thread leaves m_processing set, so this object starts
    // processing at most once.
    if (g_receiver_type.load() == ReceiverType::None || m_processing) {
        return;
    }
    ProcessingDependencies seams;
    seams.clock = &m_daemon_clock;
    // The processing thread gets the stop signal that the reader and the feed also follow, so one
    // request reaches all three.
    seams.outer_stop = m_stop != nullptr ? m_stop : &kivo::libcommon::process_stop();
    seams.mlat_push_message = m_later.mlat_push_message;
    seams.mlat_ready = m_later.mlat_ready;
    seams.mlat_end_pass = m_later.mlat_end_pass;
    seams.push_flights_js = m_later.push_flights_js;
    m_processing = std::make_unique<MasterProcessor>(m_feed.sender, std::move(seams));
    m_processing->start_thread(app, m_tarsk);
}

void PendingDaemonParts::stop_processing_and_feed() {
    // The processing thread hands frames to the tarsk controller and the legacy sender, so it
    // ends first. Every thread is joined before the process exits or executes itself again.
    if (m_processing) {
        m_processing->stop_thread();
    }
    if (m_tarsk) {
        // The controller is told to end before this reference to it is dropped, as releasing a
        // shared pointer need not destroy the object.
        m_tarsk->terminate();
        m_tarsk.reset();
    }
    // The feed goes last because the processing thread was given its sender.
    stop_feed_objects(m_feed);
}

void PendingDaemonParts::stop_web_server() {
    if (m_later.stop_web_server) {
        m_later.stop_web_server();
    }
}

void PendingDaemonParts::close_output_files() {
    close_receiver_files();
}

// Binds the hooks to the daemon's real functions and globals. The null stop passed at the end
// makes the parts follow the process-wide stop signal.
std::unique_ptr<DaemonParts> make_daemon_parts(const DaemonClock& clock) {
    LaterComponents later;
    later.rx_stats = &g_rx_stats;
    // A function and not a number, so that each call reports the ring's current length.
    later.msg_ring_length = [] { return std::size_t{g_msg_ring.count()}; };
    later.mlat_mark_receiver_compatibility = &mlat_mark_receiver_compatibility;
    later.mlat_gps_time = [] { return g_mlat_gps_time.load(); };
    // Raw-data clients are served on the reader thread, frame by frame as the driver hands them.
    later.network_send_raw_data = &network_send_raw_data;
    // Both lambdas keep a copy of this shared pointer, so the slot outlives this function and the
    // stop hook finds the reader that the start hook stored.
    auto uat_reader = std::make_shared<std::unique_ptr<UATReader>>();
    later.start_uat_reader = [uat_reader] {
        *uat_reader = start_uat_reader(g_receiver_type.load(), g_msg_ring);
    };
    later.stop_uat_reader = [uat_reader] { stop_uat_reader(*uat_reader); };
    // The feed configuration reaches the decoder by posting to the processing thread; the
    // airport list has its own lock.
    later.feed_configuration.processing_configure_decoder = &processing_configure_decoder;
    later.feed_configuration.add_airport = [](double lat, double lon) {
        mode_s_decoder.addAirport(lat, lon);
    };
    later.feed_configuration.commit_airports = [] { mode_s_decoder.commitAirports(); };
    later.feed_configuration.mlat_configure = &mlat_configure;
    later.mlat_push_message = &mlat_push_message;
    // Relaxed order is enough for reading the flag alone; it gives no guarantee about other data
    // written before the flag was set.
    later.mlat_ready = [] { return g_mlat_ready.load(std::memory_order_relaxed); };
    later.mlat_end_pass = &mlat_end_pass;
    // Unlike the hooks above, these are installed at once and outside the returned object, so
    // calling this function already has an effect.
    mlat_set_hooks({&network_feed_is_mobile, [] { return mode_s_decoder.getReferencePosition(); }});
    later.web_server_configure = [] { g_web_server.configure(); };
    later.stop_web_server = [] { g_web_server.stop(); };
    // The text is moved all the way through, so a large string is not copied on its way to the web
    // server.
    later.push_flights_js = [](std::string&& text) {
        g_web_server.push_flights_js(std::move(text));
    };
    return std::make_unique<PendingDaemonParts>(nullptr, std::move(later), clock);
}

}  // namespace kivo::decoder
