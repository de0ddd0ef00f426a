// The main thread's loop: status dump, clock jump checks and open descriptor counts.

#include <sbs1tcp/daemon/main_loop.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include <libcommon/monitor.h>
#include <libcommon/util_calendar.h>
#include <sbs1tcp/daemon/local_ips.h>
#include <sbs1tcp/daemon/process_control.h>
#include <sbs1tcp/raw_format/zstd_codec.h>
#include <sbs1tcp/reader/reader_globals.h>

namespace kivo::decoder {
namespace {

// Keeps the main thread in passes of about two seconds until a stop is requested or a clock jump
// calls for a restart. A pass may write a status dump, then waits, compares how far the system
// clock and the steady clock have moved, and synchronises the program's clock when that is due.
// The collaborators come in as dependencies, and the constructor fills in the system versions of
// those left empty. After a restart result the caller uses restart_for_time_jump to begin the
// orderly stop.
constexpr int kPassSeconds = 2;
// 30 passes of 2 seconds put about 60 seconds between dumps.
constexpr int kPassesPerDump = 30;
constexpr int kFirstPassCount = 25;  // the first dump comes on the 5th pass

std::int64_t system_clock_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Widened to 64 bits before the multiplication, which would overflow a 32-bit time_t after 2
    // seconds.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

MainLoop::MainLoop(ProgramClock& clock, StopWait& wait, Dependencies dependencies, Options options)
    : m_clock(clock), m_wait(wait), m_dependencies(std::move(dependencies)), m_options(options) {
    if (!m_dependencies.system_now_ns) {
        m_dependencies.system_now_ns = system_clock_ns;
    }
    if (!m_dependencies.local_ips) {
        m_dependencies.local_ips = get_local_ips;
    }
    if (!m_dependencies.open_fds) {
        m_dependencies.open_fds = count_open_descriptors;
    }
}

libcommon_impl::MonitorImpl& MainLoop::monitor() {
    // Looked up at each use, so the global monitor is touched only when none was supplied.
    return m_dependencies.monitor != nullptr ? *m_dependencies.monitor : Monitor::instance().impl;
}

MainLoop::End MainLoop::run() {
    SyncSchedule schedule(m_options.sync_interval_seconds, m_dependencies.steady->second());
    schedule.start(m_dependencies.steady->steady_now(), m_clock.isValid());
    int passes = kFirstPassCount;
    // Each pass is measured from the previous one's readings, so a step of the system clock
    // during a slow synchronisation or a status dump is seen as well as one during the wait.
    auto steady_before = m_dependencies.steady->steady_now();
    std::int64_t system_before = m_dependencies.system_now_ns();
    while (!m_wait.stop_requested()) {
        // The count goes 26, 27, 28, 29, 30, so four waits, about 8 seconds, precede the first
        // dump; after that it restarts from 0.
        if (++passes == kPassesPerDump) {
            status_dump();
            passes = 0;
        }
        // A false result means the wait was cut short by a stop, so the clocks are not judged on
        // that partial pass.
        if (!m_wait.wait(m_dependencies.steady->seconds(kPassSeconds))) {
            break;
        }
        const auto steady_after = m_dependencies.steady->steady_now();
        const std::int64_t system_after = m_dependencies.system_now_ns();

        // Compares elapsed times, not clock readings: if the steady clock moved 2 s and the system
        // clock 62 s, the system clock was stepped by 60 s.
        const ClockJump jump = classify_jump(
            system_after - system_before,
            std::chrono::duration_cast<std::chrono::nanoseconds>(steady_after - steady_before)
                .count());
        steady_before = steady_after;
        system_before = system_after;
        if (jump.direction != JumpDirection::None) {
            m_clock.invalidateTime(std::chrono::milliseconds(jump.signed_ms));
            // Makes a synchronisation due at once, so the check at the end of this same pass can
            // repair the time just invalidated, unless a restart comes first.
            schedule.due_now(steady_after);
            std::fputs(jump_message(jump).c_str(), stdout);
            std::fflush(stdout);
        }
        if (jump_needs_restart(jump, m_options.ignore_time_jumps)) {
            return End::RestartForTimeJump;
        }
        // Read again because the jump handling above may have taken time.
        const auto now = m_dependencies.steady->steady_now();
        if (schedule.is_due(now)) {
            schedule.record(m_clock.syncTime(), now);
        }
    }
    return End::Stopped;
}

void MainLoop::status_dump() {
    // Taken first, so what the file and the key show is exactly what was reset.
    const DfCounts counts =
        m_dependencies.rx_stats != nullptr ? take_df_counts(*m_dependencies.rx_stats) : DfCounts{};
    if (m_dependencies.rx_stats_file != nullptr) {
        m_dependencies.rx_stats_file->write(counts);
    }
    auto& status = monitor();
    status.set("df-stats", df_counts_text(counts));
    status.set("df-stats-since", m_dependencies.system_now_ns() / 1'000'000'000);
    status.write(false);

    const std::int64_t now = m_clock.getTime();
    status.set("time_update_utc_s", util::utc_date_time_text(now));
    status.set("time_update_utc", now);
    // Without a length function the ring counts as empty, and msg_ring_full then reads "false".
    const std::size_t ring = m_dependencies.msg_ring_length ? m_dependencies.msg_ring_length() : 0;
    status.set("msg_ring_length", ring);
    status.set("msg_ring_full", std::string(ring >= MessageRing::capacity() ? "true" : "false"));
    status.set("open_fds", m_dependencies.open_fds());
    status.set("local_ips", m_dependencies.local_ips());
    // A running total, so a reader can take the difference over any two dumps.
    const std::uint64_t compress_ns = m_dependencies.compress_cpu_ns
                                          ? m_dependencies.compress_cpu_ns()
                                          : kivo::zstd::compress_cpu_nanoseconds();
    // Whole microseconds, rounded down: 1234567 ns is shown as 1234.
    status.set("zstd_compress_cpu_us", compress_ns / 1000);
    status.write(false);
}

// Tries every possible descriptor number, since fcntl fails on one that is not open. The cost
// grows with the descriptor limit, and the standard streams are counted too.
int count_open_descriptors() {
    const int table_size = ::getdtablesize();
    int open = 0;
    for (int fd = 0; fd < table_size; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) {
            ++open;
        }
    }
    return open;
}

// Only asks for the restart and returns. g_restart is read by finish, once the workers have been
// stopped in order.
void restart_for_time_jump(libcommon_impl::MonitorImpl& monitor) {
    global_terminate();
    monitor.set("termination_reason", std::string("max time jump exceeded"));
    monitor.write(false);
    g_restart = true;
}

}  // namespace kivo::decoder
