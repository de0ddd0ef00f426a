// Runs the frame processor on its own thread until the stop.

#include <sbs1tcp/processing/processing_thread.h>

#include <cmath>
#include <cstdio>

#include <libcommon/options.h>
#include <libcommon/util_thread.h>
#include <libdecode/bds_guesser.h>
#include <networking/receiver_ac_sender.h>
#include <sbs1tcp/processing/frame_processor.h>
#include <sbs1tcp/settings/receiver_globals.h>

namespace kivo::decoder {

namespace {

// Runs the frame processor on a worker thread and holds the decoder objects and receive counters
// that live as long as the program. Starting raises the file-wide run flag and launches the loop,
// which repeats begin_turn, run_pass and end_turn until the flag falls or the stop signal is
// requested. Stopping lowers the flag, requests the stop and joins, and the destructor takes the
// same path. Position and range settings are not applied here but posted to g_decoder_settings.
kivo::libdecode::UATDecoder make_uat_decoder() {
    kivo::libdecode::UATDecoder decoder;
    decoder.max_range_airborne_nm = 50;
    decoder.max_range_surface_nm = 10;
    return decoder;
}

// Read once per loop turn; the stop request ends the ring wait, this flag the loop.
std::atomic<bool> is_running{false};

void th_master_tcp(const kivo::sbs1tcp::AppConfig& /*app*/,
                   std::shared_ptr<kivo::networking::ReceiverACSender> /*sender*/,
                   const std::shared_ptr<kivo::tarsk::ITarskFrameSink>& /*tarsk*/,
                   const ProcessingDependencies& dependencies, const ProcessingOptions& options,
                   const kivo::libcommon::StopSignal& stop) {
    util::util_thread_set_name("th_master_tcp");
    std::printf("[master][i]Starting processing thread\n");
    FrameProcessor processor(dependencies, options);
    kivo::libdecode::cModeS& decoder = *dependencies.mode_s;
    if (processor.last_position_map()) {
        std::printf("[master][i]LPM used for GND traffic\n");
        decoder.enableLastPositionMap(
            libcommon_impl::lc_arg("lpmap-storage-path", "/tmp/lpmap.bin"));
        decoder.loadLastPositionMap();
    }
    decoder.setDecodingConfig(false, false);

    // Both conditions are tested between turns, so a turn that returns normally reaches end_turn
    // before the loop ends. run_pass also gets the stop, because the flag alone cannot end its
    // wait.
    while (is_running.load() && !stop.requested()) {
        processor.begin_turn();
        processor.run_pass(stop);
        processor.end_turn();
    }
    std::printf("[master][i]Terminating on request\n");
    if (processor.last_position_map()) {
        decoder.saveLastPositionMap();
    }
}

}  // namespace

kivo::libdecode::cModeS mode_s_decoder(kivo::libdecode::BDSGuesserFactory{}.create_bds_guesser());
kivo::libdecode::UATDecoder uat_decoder = make_uat_decoder();
DfCounters g_rx_stats{};

void processing_configure_decoder(bool ground, float latitude, float longitude,
                                  float range_airborne_nm, float range_surface_nm, float altitude,
                                  unsigned int fixes_before_relative, bool global_decoding_only) {
    // Coordinates of 0/0 only silence the range lines; the settings are posted either way.
    if (std::fabs(latitude) > 0 || std::fabs(longitude) > 0) {
        std::printf("[feed][c]Max range AIR: %.1fnm\n", static_cast<double>(range_airborne_nm));
        std::printf("[feed][c]Max range GND: %.1fnm\n", static_cast<double>(range_surface_nm));
    }
    g_decoder_settings.post({ground, latitude, longitude, range_airborne_nm, range_surface_nm,
                             altitude, fixes_before_relative, global_decoding_only});
}

MasterProcessor::MasterProcessor(std::shared_ptr<kivo::networking::ReceiverACSender> sender_in,
                                 Dependencies dependencies, Options options)
    : sender(std::move(sender_in)),
      m_dependencies(std::move(dependencies)),
      m_options(std::move(options)),
      m_stop(m_dependencies.outer_stop) {}

// Joins before the members go away, since the running thread reads them through this.
MasterProcessor::~MasterProcessor() {
    stop_thread();
}

void MasterProcessor::start_thread(const kivo::sbs1tcp::AppConfig& app,
                                   const std::shared_ptr<kivo::tarsk::ITarskFrameSink>& tarsk) {
    // A thread stays joinable until it is joined, even after its loop has ended, so a second start
    // does nothing until stop_thread has run.
    if (thread.joinable()) {
        return;
    }
    // Raised before the launch; otherwise the new thread could find it false and leave its loop at
    // once.
    is_running.store(true);
    // app, sender and tarsk are copied into the thread, while the dependencies, options and stop
    // are reached through this.
    thread = std::jthread([this, app, sender = sender, tarsk] {
        th_master_tcp(app, sender, tarsk, m_dependencies, m_options, m_stop);
    });
}

void MasterProcessor::stop_thread() {
    if (!thread.joinable()) {
        return;
    }
    is_running.store(false);
    m_stop.request();
    thread.join();
}

}  // namespace kivo::decoder
