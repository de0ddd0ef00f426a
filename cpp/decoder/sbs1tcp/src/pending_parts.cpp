#include <cstdio>

#include <libcommon/monitor.h>
#include <libcommon/options.h>
#include <sbs1tcp/daemon_parts.h>
#include <sbs1tcp/main_loop.h>
#include <sbs1tcp/receiver_config.h>
#include <sbs1tcp/receiver_globals.h>
#include <timekeeping/system_time_keeper.h>

#include "test_time_scale.h"

namespace kivo::decoder {

PendingDaemonParts::PendingDaemonParts(const kivo::libcommon::StopSignal* stop,
                                       LaterComponents later)
    : m_stop(stop),
      m_later(std::move(later)),
      m_clock(std::make_unique<TimeKeeperClock>(timekeeping::SystemTimeKeeper::getInstance())) {
    if (stop != nullptr) {
        m_wait = std::make_unique<StopSignalWait>(*stop);
    } else {
        m_wait = std::make_unique<RunFlagWait>();
    }
}

PendingDaemonParts::~PendingDaemonParts() = default;

int PendingDaemonParts::run_wizard(bool reconfigure, bool) {
    std::fprintf(stderr, "[main][e]The %s wizard is not part of this build\n",
                 reconfigure ? "reconfiguration" : "sign-up");
    return 1;
}

int PendingDaemonParts::configure_receiver(kivo::sbs1tcp::AppConfig& app,
                                           kivo::sbs1tcp::ReadingContext& reading,
                                           kivo::sbs1tcp::MLATContext& mlat) {
    ReceiverConfigSeams seams;
    seams.web_server_configure = m_later.web_server_configure;
    seams.mlat_mark_receiver_compatibility = m_later.mlat_mark_receiver_compatibility;
    return kivo_configure(app, reading, mlat, seams);
}

void PendingDaemonParts::synchronise_clock_at_start() {
    if (m_stop != nullptr) {
        // The time queries of a synchronisation end on the stop request too.
        timekeeping::SystemTimeKeeper::getInstance().setStopSignal(m_stop);
    }
    const MlatTimeNeeds mlat{g_start_mlat.load(), g_mlat_without_gps.load(), m_later.mlat_gps_time};
    kivo::decoder::synchronise_clock_at_start(*m_clock, *m_wait, mlat, test_hooks::second_length());
}

void PendingDaemonParts::run_main_loop() {
    MainLoopSettings settings;
    settings.sync_interval_seconds = time_sync_interval(
        libcommon_impl::lc_arg_numeric<std::int64_t>("time-sync-interval", 1200));
    settings.ignore_time_jumps = libcommon_impl::lc_arg_is_set("ignore-time-jumps", true);
    settings.second = test_hooks::second_length();
    StatusSources sources;
    sources.rx_stats = m_later.rx_stats;
    sources.rx_stats_file = &g_rx_stats_fp;
    sources.msg_ring_length = m_later.msg_ring_length;
    MainLoop loop(*m_clock, *m_wait, std::move(sources), settings);
    if (loop.run() == MainLoop::End::RestartForTimeJump) {
        restart_for_time_jump(Monitor::instance().impl);
    }
}

void PendingDaemonParts::close_output_files() {
    close_receiver_files();
}

}  // namespace kivo::decoder
