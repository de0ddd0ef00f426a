#include <libcommon/monitor.h>
#include <libcommon/options.h>
#include <sbs1tcp/daemon_parts.h>
#include <sbs1tcp/main_loop.h>
#include <sbs1tcp/receiver_config.h>
#include <sbs1tcp/receiver_globals.h>
#include <sbs1tcp/signup_wizard.h>
#include <timekeeping/system_time_keeper.h>

namespace kivo::decoder {

PendingDaemonParts::PendingDaemonParts(const kivo::libcommon::StopSignal* stop,
                                       LaterComponents later, std::chrono::milliseconds second)
    : m_stop(stop),
      m_later(std::move(later)),
      m_second(second),
      m_clock(std::make_unique<TimeKeeperClock>(timekeeping::SystemTimeKeeper::getInstance())) {
    if (stop != nullptr) {
        m_wait = std::make_unique<StopSignalWait>(*stop);
    } else {
        m_wait = std::make_unique<ProcessStopWait>();
    }
}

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

void PendingDaemonParts::synchronise_clock_at_start() {
    if (m_stop != nullptr) {
        // The time queries follow the process-wide stop unless told otherwise.
        timekeeping::SystemTimeKeeper::getInstance().setStopSignal(m_stop);
    }
    const MlatTimeNeeds mlat{g_start_mlat.load(), g_mlat_without_gps.load(), m_later.mlat_gps_time};
    kivo::decoder::synchronise_clock_at_start(*m_clock, *m_wait, mlat, m_second);
}

void PendingDaemonParts::run_main_loop() {
    MainLoopSettings settings;
    settings.sync_interval_seconds = time_sync_interval(
        libcommon_impl::lc_arg_numeric<std::int64_t>("time-sync-interval", 1200));
    settings.ignore_time_jumps = libcommon_impl::lc_arg_is_set("ignore-time-jumps", true);
    settings.second = m_second;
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

std::unique_ptr<DaemonParts> make_daemon_parts(std::chrono::milliseconds second) {
    return std::make_unique<PendingDaemonParts>(nullptr, LaterComponents{}, second);
}

}  // namespace kivo::decoder
