// The main thread's supervision after start-up: status dump, clock jump checks and syncs.

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <libcommon/clock.h>
#include <sbs1tcp/daemon/clock_supervision.h>
#include <sbs1tcp/daemon/stop_wait.h>
#include <sbs1tcp/processing/df_stats_file.h>

namespace libcommon_impl {
class MonitorImpl;
}

namespace kivo::decoder {

// What the status dump reads and the clocks of the jump check and the schedules; empty members
// take the process's own.
struct MainLoopDependencies {
    DfCounters* rx_stats = nullptr;                // null: nothing counts frames yet, all counts 0
    DfStatsFile* rx_stats_file = nullptr;          // null or closed: the file is not written
    std::function<std::size_t()> msg_ring_length;  // the message ring's fill; empty: 0
    std::function<std::string()> local_ips;        // empty: get_local_ips
    std::function<int()> open_fds;                 // empty: count_open_descriptors
    // CPU nanoseconds spent inside zstd compress calls so far; empty: the process's own.
    std::function<std::uint64_t()> compress_cpu_ns;
    libcommon_impl::MonitorImpl* monitor = nullptr;  // null: the process's status monitor
    // Steady time and the length of the loop's seconds. Never null.
    const kivo::libcommon::Clock* steady = &kivo::libcommon::steady_clock();
    std::function<std::int64_t()> system_now_ns;  // nanoseconds since 1970; empty: the real one
};

struct MainLoopOptions {
    std::uint32_t sync_interval_seconds = 1200;
    bool ignore_time_jumps = false;
};

// The main thread's supervision after start-up: a pass every 2 seconds with the status dump on
// the 5th pass and every 30th after it, the jump check of the system clock and the scheduled
// synchronisation of the program's clock.
class MainLoop {
public:
    enum class End { Stopped, RestartForTimeJump };

    using Dependencies = MainLoopDependencies;
    using Options = MainLoopOptions;

    MainLoop(ProgramClock& clock, StopWait& wait, Dependencies dependencies, Options options);

    // Until a stop is requested, or a jump of the system clock needs a restart.
    End run();
    // The downlink-format counters, the clock, the message ring, the descriptors, the local
    // addresses and the CPU time of the chunk compression into the status file.
    void status_dump();

private:
    libcommon_impl::MonitorImpl& monitor();

    ProgramClock& m_clock;
    StopWait& m_wait;
    Dependencies m_dependencies;
    Options m_options;
};

// The descriptors from 0 up to the table size that are open.
int count_open_descriptors();

// Begins the orderly stop that executes the program again, noting why in the status file.
void restart_for_time_jump(libcommon_impl::MonitorImpl& monitor);

}  // namespace kivo::decoder
