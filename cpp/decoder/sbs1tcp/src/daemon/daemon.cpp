// The daemon's parts as start-up drives them, and the one place they are wired together.

#include <sbs1tcp/daemon/daemon.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include <bs/bs_context.h>
#include <libcommon/monitor.h>
#include <libcommon/options.h>
#include <libcommon/stop_signal.h>
#include <networking/receiver_ac_sender.h>
#include <sbs1tcp/daemon/main_loop.h>
#include <sbs1tcp/feed/feed_filter.h>
#include <sbs1tcp/feed/legacy_feed_output.h>
#include <sbs1tcp/feed/periodic_reconfigure.h>
#include <sbs1tcp/feed/tarsk_feed.h>
#include <sbs1tcp/feed/tarsk_frame_output.h>
#include <sbs1tcp/mlat/mlat_client.h>
#include <sbs1tcp/mlat/mlat_thread.h>
#include <sbs1tcp/output/local_output.h>
#include <sbs1tcp/processing/aircraft_table.h>
#include <sbs1tcp/processing/decoder_settings.h>
#include <sbs1tcp/processing/frame_processor.h>
#include <sbs1tcp/processing/processing_thread.h>
#include <sbs1tcp/reader/reader_globals.h>
#include <sbs1tcp/reader/reader_thread.h>
#include <sbs1tcp/servers/local_servers.h>
#include <sbs1tcp/settings/receiver_config.h>
#include <sbs1tcp/settings/receiver_globals.h>
#include <sbs1tcp/signup/signup_wizard.h>
#include <sbs1tcp/uat/uat_reader_start.h>
#include <sbs1tcp/web/web_server.h>
#include <timekeeping/system_time_keeper.h>

namespace kivo::decoder {

// Connects the feeder's worker parts to the shared globals they work on, and starts and stops them
// one step at a time. The readers put messages into g_msg_ring, the processing thread gets the
// same ring, and its outputs lead to the tarsk controller, the MLAT client, the legacy sender and
// the local output. The steps depend on order: the feed objects and the tarsk controller must
// exist before start_processing, which connects only what it finds. Parts that are switched off
// leave their pointer empty, and the stop methods test for that. Workers receive plain pointers to
// members of Daemon, so it must outlive them.
Daemon::Daemon(const kivo::libcommon::StopSignal* stop, const DaemonClock& clock)
    : m_given_stop(stop),
      m_daemon_clock(clock),
      // Built here, not with the processing thread: the feed configuration and the MLAT
      // thread reach it too.
      m_mlat_client(std::make_unique<MlatClient>(MlatClientDependencies{
          .feed_is_mobile = &network_feed_is_mobile,
          .reference_position = [] { return mode_s_decoder.getReferencePosition(); },
          .clock = &m_daemon_clock})),
      m_clock(std::make_unique<TimeKeeperClock>(timekeeping::SystemTimeKeeper::getInstance())),
      m_local_output(std::make_unique<LocalOutput>(g_basestation_server_params)) {
    if (stop != nullptr) {
        m_wait = std::make_unique<StopSignalWait>(*stop);
    } else {
        m_wait = std::make_unique<ProcessStopWait>();
    }
}

// Defined here because a unique_ptr needs the complete type of what it deletes, and the includes
// above supply those types.
Daemon::~Daemon() = default;

// Falls back to the process-wide stop by the same null test with which the constructor picks
// m_wait, so the workers and the main thread's waits follow the same stop.
const kivo::libcommon::StopSignal& Daemon::stop() const {
    return m_given_stop != nullptr ? *m_given_stop : kivo::libcommon::process_stop();
}

int Daemon::run_wizard(bool reconfigure, bool uat) {
    return signup::start_wizard(reconfigure, uat);
}

// Passes on the result of kivo_configure; run_service takes anything but 0 as a failure and starts
// no worker after it.
int Daemon::configure_receiver(kivo::sbs1tcp::AppConfig& app,
                               kivo::sbs1tcp::ReadingContext& reading,
                               kivo::sbs1tcp::MLATContext& mlat) {
    ReceiverConfigDependencies dependencies;
    dependencies.web_server_configure = [] { g_web_server.configure(); };
    dependencies.mlat_mark_receiver_compatibility = &mlat_mark_receiver_compatibility;
    return kivo_configure(app, reading, mlat, dependencies);
}

void Daemon::select_debug_output() {
    // The constructor made this object, so the step may run before start_processing, which later
    // hands the same one to the processing thread.
    select_decoded_text_output(*m_local_output);
}

void Daemon::make_feed_objects(std::uint32_t reconfigure_period_sec) {
    // The feed configuration reaches the decoder by posting to the processing thread; the
    // airport list has its own lock.
    ReconfigureDependencies dependencies;
    dependencies.processing_configure_decoder = &processing_configure_decoder;
    // Captures this, as enable_stats does below, so the Daemon must stay at its address for as
    // long as the feed objects can call back.
    dependencies.mlat_configure = [this](cjsonnode* node) { m_mlat_client->configure(node); };
    dependencies.add_airport = [](double lat, double lon) { mode_s_decoder.addAirport(lat, lon); };
    dependencies.commit_airports = [] { mode_s_decoder.commitAirports(); };
    // The feed threads run only between start_feed and the stop, while m_feed stays as made.
    dependencies.enable_stats = [this](const char* feed_id, char type_letter, bool start) {
        m_feed.context->enable_stats(feed_id, type_letter, start);
    };
    dependencies.make_http_client = &make_feed_configuration_client;
    dependencies.clock = &m_daemon_clock;
    // m_feed is assigned only once the factory has returned, so enable_stats must not be called
    // during this call: it would still see the earlier m_feed.
    m_feed =
        kivo::decoder::make_feed_objects(&stop(), reconfigure_period_sec, std::move(dependencies));
}

void Daemon::make_tarsk_controller(const std::shared_ptr<Config>& config) {
    // With no receiver there are no frames to pass on, and start_processing returns early by the
    // same test, so m_tarsk stays empty.
    if (g_receiver_type.load() != ReceiverType::None) {
        m_tarsk = kivo::tarsk::create_tarsk_controller(config, m_daemon_clock);
    }
}

void Daemon::start_processing(const kivo::sbs1tcp::AppConfig& app) {
    // A second call changes nothing: replacing m_processing would destroy the processor that is
    // already running.
    if (g_receiver_type.load() == ReceiverType::None || m_processing) {
        return;
    }
    // What follows is mostly borrowed: the pointers lead to globals and to members of this object,
    // which have to stay valid until stop_thread has returned.
    ProcessingDependencies dependencies;
    dependencies.clock = &m_daemon_clock;
    dependencies.stamp_clock = &m_stamp_clock;
    dependencies.outer_stop = &stop();
    dependencies.ring = &g_msg_ring;
    dependencies.mode_s = &mode_s_decoder;
    dependencies.uat = &uat_decoder;
    dependencies.settings = &g_decoder_settings;
    dependencies.rx_stats = &g_rx_stats;
    dependencies.monitor = &Monitor::instance().impl;
    dependencies.table = &g_ac_map;
    dependencies.table_lock = &g_ac_map_mtx;
    dependencies.generate_json = [] { return g_generate_json.load(); };
    dependencies.flight_list_file = g_json_fp;
    dependencies.push_flights_js = [](std::string&& text) {
        g_web_server.push_flights_js(std::move(text));
    };
    ProcessingOutputs& outputs = dependencies.outputs;
    if (m_tarsk) {
        // Kept in a member because outputs.tarsk is a plain pointer; stop_processing_and_feed
        // releases it after the thread has ended.
        m_tarsk_output =
            std::make_unique<TarskFrameOutput>(*m_tarsk, FrameProcessor::kPassMessages);
        outputs.tarsk = m_tarsk_output.get();
    }
    // The client exists from construction on, so the flag and not the pointer decides whether
    // frames go to it. The MLAT thread started later uses the same client.
    if (g_start_mlat.load()) {
        outputs.mlat = m_mlat_client.get();
    }
    // The sender comes from make_feed_objects; without one the legacy output stays unset and the
    // other outputs work as before.
    if (auto* legacy = m_feed.sender.get()) {
        m_legacy_output = std::make_unique<LegacySenderOutput>(*legacy, m_daemon_clock,
                                                               FrameProcessor::kPassMessages);
        outputs.legacy_feed = m_legacy_output.get();
    }
    // The output type is read once here, so a later change of g_output_type does not reach the
    // local output through this step.
    m_local_output->set_output_type(g_output_type.load());
    outputs.local = m_local_output.get();
    ProcessingOptions options;
    options.min_msg_limit = g_min_msg_limit.load();
    // The string_view makes this a comparison of text; comparing two char pointers would compare
    // addresses. Only the exact text "yes" turns the map on, so "YES" or "1" leaves it off.
    options.last_position_map = std::string_view(libcommon_impl::lc_arg("lpmap", "no")) == "yes";
    options.max_plane_age = g_max_plane_age;
    // The variable outputs refers into dependencies, so every output has to be set before this
    // move.
    m_processing = std::make_unique<MasterProcessor>(m_feed.sender, std::move(dependencies),
                                                     std::move(options));
    m_processing->start_thread(app, m_tarsk);
}

void Daemon::start_reader(const kivo::sbs1tcp::ReadingContext& reading) {
    // Read once, so the test for None and the choice of reader see the same value even though the
    // global is atomic.
    const ReceiverType type = g_receiver_type.load();
    if (type == ReceiverType::None) {
        return;
    }
    // Either kind of reader fills g_msg_ring, so the processing thread is set up the same way for
    // both. Only one of m_uat_reader and m_reader is set by a call.
    if (is_uat_receiver_type(type)) {
        UATReaderDependencies uat;
        uat.clock = &m_daemon_clock;
        m_uat_reader = start_uat_reader(type, g_msg_ring, std::move(uat));
    } else {
        ReaderDependencies dependencies;
        dependencies.clock = &m_daemon_clock;
        dependencies.ring = &g_msg_ring;
        dependencies.exit_process = &end_process;
        dependencies.mark_compatibility = &mlat_mark_receiver_compatibility;
        dependencies.stamp_clock = &m_stamp_clock;
        m_reader = std::make_unique<ReaderThread>(stop(), std::move(dependencies));
        m_reader->start(reading);
    }
    std::printf("[main][i]Reader thread started\n");
}

// Fills the caller's member through the reference, so that the matching stop method finds the
// server later. The multiplexer, the socket server and the raw server differ only in parameters,
// kind and message.
void Daemon::start_server(std::unique_ptr<LocalServer>& server, sListenParams& params,
                          bool multiplexer, const char* started) {
    LocalServerOptions options;
    const char* bind = libcommon_impl::lc_arg("bind-interface", "");
    // Turns a null option value into an empty text, so a null pointer never reaches bind_address.
    options.bind_address = bind != nullptr ? bind : "";
    LocalServerDependencies dependencies;
    dependencies.stop = &stop();
    dependencies.clock = &m_daemon_clock;
    server = std::make_unique<LocalServer>(
        params, multiplexer ? LocalServer::Kind::multiplexer : LocalServer::Kind::socket_server,
        std::move(dependencies), std::move(options));
    server->start();
    // Printed through "%s" so that a percent sign in the message would not be taken as a format.
    std::printf("%s", started);
}

void Daemon::start_local_servers_and_mlat(kivo::sbs1tcp::MLATContext& mlat) {
    if (g_start_sbs_multiplexer.load()) {
        start_server(m_multiplexer, g_multiplexer_server_params, true,
                     "[main][i]Multiplexer started\n");
    }
    if (g_start_basestation_server.load()) {
        start_server(m_basestation, g_basestation_server_params, false,
                     "[main][i]Socket server started\n");
    }
    if (g_start_mlat.load()) {
        MlatThreadDependencies dependencies;
        dependencies.clock = &m_daemon_clock;
        dependencies.stamp_clock = &m_stamp_clock;
        // Borrowed from the Daemon, and the same client that start_processing connected to the
        // frame output.
        dependencies.client = m_mlat_client.get();
        m_mlat = std::make_unique<MlatThread>(stop(), dependencies);
        m_mlat->start(mlat);
        std::printf("[main][i]MLAT data feed started\n");
        // A stop cuts the pause short; the clock tries that follow then end start-up.
        m_wait->wait(m_daemon_clock.seconds(1));
    }
}

// A false result makes run_service skip the feed, the raw server and the main loop and go straight
// to the orderly stop.
bool Daemon::synchronise_clock_at_start() {
    if (m_given_stop != nullptr) {
        // The time queries follow the process-wide stop unless told otherwise.
        timekeeping::SystemTimeKeeper::getInstance().setStopSignal(m_given_stop);
    }
    // The first two values are fixed at this moment, while the third is a function, so each call
    // of it sees the current g_mlat_gps_time.
    const MlatTimeNeeds mlat{g_start_mlat.load(), g_mlat_without_gps.load(),
                             [] { return g_mlat_gps_time.load(); }};
    return kivo::decoder::synchronise_clock_at_start(*m_clock, *m_wait, mlat, m_daemon_clock);
}

// Needs make_feed_objects first, because it starts what that step left in m_feed. run_service
// calls it only with the feed enabled and a key present.
void Daemon::start_feed() {
    start_feed_objects(m_feed);
    std::printf("[main][i]Feed Network client started\n");
}

void Daemon::start_raw_server() {
    if (g_start_raw_server.load()) {
        start_server(m_raw, g_raw_server_params, false, "[main][i]RAW data server started\n");
    }
}

// Blocks the main thread until a stop or a clock jump that needs a restart. The restart itself
// happens later: the flag set here is acted on by finish, after all parts have been stopped.
void Daemon::run_main_loop() {
    MainLoopOptions options;
    options.sync_interval_seconds = time_sync_interval(
        libcommon_impl::lc_arg_numeric<std::int64_t>("time-sync-interval", 1200));
    options.ignore_time_jumps = libcommon_impl::lc_arg_is_set("ignore-time-jumps", true);
    MainLoopDependencies dependencies;
    dependencies.rx_stats = &g_rx_stats;
    dependencies.rx_stats_file = &g_rx_stats_fp;
    // The braces reject a narrowing conversion, so a count type that does not fit size_t would
    // fail to compile.
    dependencies.msg_ring_length = [] { return std::size_t{g_msg_ring.count()}; };
    dependencies.steady = &m_daemon_clock;
    MainLoop loop(*m_clock, *m_wait, std::move(dependencies), options);
    if (loop.run() == MainLoop::End::RestartForTimeJump) {
        restart_for_time_jump(Monitor::instance().impl);
    }
}

void Daemon::stop_multiplexer() {
    // Ended first, so no client comes in while the held ones are let go.
    if (m_multiplexer) {
        m_multiplexer->stop();
    }
    // Runs even when no multiplexer was started, since the client list belongs to the global
    // parameters and not to the server object.
    network_remove_all_clients(&g_multiplexer_server_params);
}

// stop_in_order calls this before stop_processing_and_feed, so the sources of messages end before
// the thread that consumes them.
void Daemon::stop_reader_and_mlat() {
    if (m_reader) {
        m_reader->stop();
    }
    stop_uat_reader(m_uat_reader);
    if (m_mlat) {
        m_mlat->stop();
    }
}

void Daemon::stop_processing_and_feed() {
    // The processing thread hands frames to the tarsk controller and the legacy sender, so it
    // ends first. Every thread is joined before the process exits or executes itself again.
    if (m_processing) {
        m_processing->stop_thread();
    }
    // This output was built on a reference to the controller, so it goes before the controller is
    // terminated and released.
    m_tarsk_output.reset();
    if (m_tarsk) {
        m_tarsk->terminate();
        m_tarsk.reset();
    }
    // Comes last because the processing thread was given the legacy sender held in m_feed.
    stop_feed_objects(m_feed);
}

void Daemon::stop_basestation_server() {
    if (m_basestation) {
        m_basestation->stop();
    }
}

void Daemon::stop_web_server() {
    // The web server is a global and needs no pointer test. This may also run when configuration
    // failed, before any worker was started.
    g_web_server.stop();
}

void Daemon::stop_raw_server() {
    if (m_raw) {
        m_raw->stop();
    }
}

void Daemon::close_output_files() {
    // stop_in_order calls this after the processing thread has ended, which was handed the flight
    // list file g_json_fp.
    close_receiver_files();
}

}  // namespace kivo::decoder
