// The daemon's main loop: status dumps, clock synchronisation, time-jump restarts and stop.

#include <sbs1tcp/daemon/main_loop.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libcommon/impl/monitor_impl.h>
#include <libcommon/stop_signal.h>
#include <positioning/jetvision_positioning_decoder.h>
#include <sbs1tcp/daemon/process_control.h>
#include <sbs1tcp/reader/reader_globals.h>
#include <timekeeping/system_time_keeper.h>

#include <test_support/scratch_dir.h>
#include "support/clock_test_fakes.h"

namespace {

using namespace std::chrono_literals;
using kivo::decoder::MainLoop;
using testing::ElementsAre;
using testing::HasSubstr;

// Wall times in these tests are 64-bit counts of nanoseconds, so steps and expected seconds are
// both written as multiples of this.
constexpr std::int64_t kSecondNs = 1'000'000'000;

// One main loop over manual time, a scripted clock and a status monitor of its own.
class MainLoopTest : public testing::Test {
protected:
    // The status file and the monitor's directory both sit in the scratch directory, so each test
    // reads back only what its own dumps wrote.
    MainLoopTest() : monitor([] { return 0; }, dir.path().string() + "/") {
        monitor.open(dir.file("status.txt"));
        dependencies.rx_stats = &counters;
        dependencies.monitor = &monitor;
        dependencies.local_ips = [] { return std::string("192.0.2.7,fd00::7"); };
        // Stands in for the descriptor count and doubles as a probe: the loop asks for it during a
        // status dump, so each call records on which pass a dump came.
        dependencies.open_fds = [this] {
            dumps.push_back(time.waits.size());  // the dump comes before this pass's wait
            return 17;
        };
        // The hook belongs to this clock object. A test that assigns a new ScriptedClock loses it
        // and has to set it again if it reads sync_times.
        clock.on_sync = [this] { sync_times.push_back(time.steady - start); };
        start = time.steady;
    }

    MainLoop::End run_passes(std::size_t passes) { return run_passes(clock, passes); }
    // Runs the loop until the given number of waits has passed, or until the loop ends by itself,
    // and leaves what it printed in out. The stop is set from the hook after a wait, because
    // manual time has no other thread that could ask for it. A hook the test installed earlier
    // runs first, so its clock steps still happen on the last pass.
    MainLoop::End run_passes(kivo::decoder::ProgramClock& program, std::size_t passes) {
        const auto previous = time.after_wait;
        // The hook stays in time after this call returns, so it holds its values by copy.
        // References to passes or previous would dangle.
        time.after_wait = [passes, previous](ManualTime& t) {
            if (previous) {
                previous(t);
            }
            // An earlier stop is kept: the hook only ever adds one.
            t.stopped = t.stopped || t.waits.size() >= passes;
        };
        // Only a copy is put on manual time. Tests that build a MainLoop themselves start from the
        // plain dependencies and choose their own clocks.
        auto on_manual_time = dependencies;
        on_manual_time.steady = &time;
        // The steady and the system clock both come from the same ManualTime, so they drift apart
        // only where a test changes wall_ns.
        on_manual_time.system_now_ns = [this] { return time.wall_now_ns(); };
        MainLoop loop(program, time, on_manual_time, options);
        testing::internal::CaptureStdout();
        const MainLoop::End end = loop.run();
        out = testing::internal::GetCapturedStdout();
        return end;
    }

    // Declared before monitor, whose constructor already needs the path; members are initialised
    // in this order.
    ScratchDir dir;
    libcommon_impl::MonitorImpl monitor;
    kivo::decoder::DfCounters counters{};
    kivo::decoder::MainLoopDependencies dependencies;
    kivo::decoder::MainLoopOptions options{300, false};
    ScriptedClock clock{{1}};
    ManualTime time;
    // Steady time at set-up, the zero point for sync_times.
    ManualTime::Steady::time_point start;
    std::vector<std::size_t> dumps;  // waits passed before each dump
    std::vector<ManualTime::Steady::duration> sync_times;
    std::string out;
};

// A dump is recorded before its pass's wait, so 4 waits passed means the fifth pass. Thirty passes
// later gives 34 and 64; the next would be 94, beyond the 70 passes run here.
TEST_F(MainLoopTest, DumpsOnTheFifthPassThenEveryThirtieth) {
    clock.valid = true;
    EXPECT_EQ(run_passes(70), MainLoop::End::Stopped);
    EXPECT_THAT(dumps, ElementsAre(4u, 34u, 64u));
    for (const auto wait : time.waits) {
        ASSERT_EQ(wait, 2s) << "every pass sleeps 2 seconds";
    }
    EXPECT_TRUE(sync_times.empty()) << "a valid clock is not due before its interval";
}

// 160 passes of 2 s cover 320 s: enough for the second synchronisation at 302 s, too short for a
// third one 300 s later.
TEST_F(MainLoopTest, SynchronisesFirstWithoutAValidClockThenOnItsInterval) {
    run_passes(160);
    // Checked after each pass's sleep: the first pass, then 300 s after that success.
    EXPECT_THAT(sync_times, ElementsAre(2s, 302s));
}

// The due times are 2 + 5 = 7 s, met by the pass at 8 s, then 8 + 10 = 18 s, then 18 + 3 x 30 =
// 108 s after the third failure. The fourth answer succeeds, so nothing more follows within the
// 120 s run.
TEST_F(MainLoopTest, FailedSynchronisationsAreRetriedSooner) {
    clock = ScriptedClock({0, 0, 2, 1});
    clock.on_sync = [this] { sync_times.push_back(time.steady - start); };
    run_passes(60);
    // 5 s after the first failure, 10 s after the second, then 30 s for each failure so far
    // after a back-off answer: each on the first 2-second pass at or past it
    EXPECT_THAT(sync_times, ElementsAre(2s, 8s, 18s, 108s));
    EXPECT_THAT(out, HasSubstr("[time][w]Synchronization delayed, received back-off response\n"));
}

TEST_F(MainLoopTest, AClockSetBackIsResynchronisedOnTheSamePass) {
    clock.valid = true;
    time.after_wait = [](ManualTime& t) {
        if (t.waits.size() == 3) {
            // The pass takes 2 s of steady time while the wall clock moves 2 - 5 = -3 s. The jump
            // is the difference, -3 - 2 = -5 s.
            t.wall_ns -= 5 * kSecondNs;  // advance -3000 ms against 2000 ms
        }
    };
    EXPECT_EQ(run_passes(5), MainLoop::End::Stopped);
    EXPECT_EQ(clock.invalidations, 1);
    EXPECT_THAT(clock.jumps, ElementsAre(-5s)) << "the clock is told how far back";
    EXPECT_THAT(sync_times, ElementsAre(6s)) << "on the pass that saw the jump";
    EXPECT_THAT(out, HasSubstr("[time][e]Time jumped backward by -5.00s, resynchronizing\n"));
}

// Reported as forward, like any shortfall, yet the system clock fell behind the pass.
TEST_F(MainLoopTest, AWallClockStandingStillIsToldAsAStepBack) {
    clock.valid = true;
    time.after_wait = [](ManualTime& t) {
        if (t.waits.size() == 3) {
            // The wall clock's advance is 0, not negative, so the message says forward and prints
            // the 2 s shortfall without a sign. The clock still gets the signed jump, 0 - 2 = -2
            // s.
            t.wall_ns -= 2 * kSecondNs;  // advance 0 while 2 s pass
        }
    };
    EXPECT_EQ(run_passes(5), MainLoop::End::Stopped);
    EXPECT_THAT(clock.jumps, ElementsAre(-2s));
    EXPECT_THAT(out, HasSubstr("[time][w]Time jumped forward by 2.00s, resynchronizing\n"));
}

// The keeper itself behind the loop: with the system clock a day ahead and NTP gone after the
// first sync, a step and its undoing leave the program clock where the sync put it, and the
// board's time of day is dated by it, not a day ahead by the system clock.
TEST_F(MainLoopTest, AStepAndItsUndoingLeaveTheBoardDatedByTheProgramClock) {
    constexpr std::int64_t kDayUs = 86'400'000'000;
    constexpr std::int64_t kSixHoursNs = 6 * 3600 * kSecondNs;
    // The keeper is given pointers to these two, so they are declared before it and outlive it.
    std::atomic<std::uint8_t> radarcape{0};
    std::atomic<std::uint8_t> feed_timing{0};
    int measurements = 0;
    timekeeping::SystemTimeKeeper::Seams seams;
    seams.steady_now = [this] { return time.steady_now(); };
    seams.system_time = [this] {
        // Splits microseconds into the two timeval fields: 1'500'000 us becomes 1 s and 500'000
        // us.
        const std::int64_t us = time.wall_now_ns() / 1000;
        return timeval{static_cast<time_t>(us / 1'000'000),
                       static_cast<suseconds_t>(us % 1'000'000)};
    };
    seams.default_ntp_server = [] { return std::string("127.0.0.1"); };
    seams.measure_ntp = [&measurements](const std::string&) {
        timekeeping::SystemTimeKeeper::NtpOutcome outcome;
        // Only the first measurement carries an offset, one day back. Later ones return the
        // outcome as constructed, which stands for a server that no longer answers.
        if (measurements++ == 0) {
            outcome.offset = -kDayUs;
        }
        return outcome;
    };
    seams.offline = [] { return false; };
    seams.is_radarcape_hw = &radarcape;
    seams.feed_timing_required = &feed_timing;
    seams.monitor = &monitor;
    seams.print = [](timekeeping::SystemTimeKeeper::Output, const std::string&) {};
    timekeeping::SystemTimeKeeper keeper(seams);
    kivo::decoder::TimeKeeperClock program(keeper);
    // A step of 6 hours is far past the restart limit. Without this the run would end at the first
    // step and never see it undone.
    options.ignore_time_jumps = true;
    time.after_wait = [](ManualTime& t) {
        if (t.waits.size() == 3) {
            t.wall_ns += kSixHoursNs;
        } else if (t.waits.size() == 6) {
            t.wall_ns -= kSixHoursNs;
        }
    };

    EXPECT_EQ(run_passes(program, 8), MainLoop::End::Stopped);
    EXPECT_THAT(out, HasSubstr("[time][w]Time jumped forward by 21600.00s, restarting\n"));
    EXPECT_THAT(out, HasSubstr("[time][e]Time jumped backward by -21600.00s, restarting\n"));
    EXPECT_GT(measurements, 2) << "resyncs were tried after the steps, and failed";

    const std::int64_t program_seconds = keeper.getTime();
    // Both steps cancel out and manual time stands still after the run, so exactly the day of the
    // first offset remains between the two clocks.
    EXPECT_EQ(program_seconds, time.wall_now_ns() / kSecondNs - 86'400);
    // The board's GPS time agrees with the program clock.
    const auto time_of_day = static_cast<unsigned>(program_seconds % 86'400);
    // Only the seconds since midnight go in, so the date has to come from gpsDatingSeconds. Dating
    // by the system clock would give a result 86'400 s too high.
    EXPECT_EQ(kivo::positioning::JetvisionPositioningDecoder::date_time_of_day(
                  time_of_day, keeper.gpsDatingSeconds()),
              program_seconds);
}

// A pass is measured from the last one's end, so a step outside the wait is seen too.
TEST_F(MainLoopTest, AClockStepOutsideTheWaitIsSeen) {
    struct Row {
        const char* what;
        bool in_sync;  // stepped during the synchronisation, else during the status dump
    };
    const Row rows[] = {
        {"during a failed resynchronisation", true},
        {"during the status dump", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        clock = ScriptedClock({0});
        clock.valid = false;  // a synchronisation on every pass that is due
        // A fresh time also clears the stop and the waits of the previous row, which would
        // otherwise end this run at once.
        time = ManualTime();
        dumps.clear();
        // Steps only until the loop has noticed a jump. The resynchronisation that follows calls
        // this again, and a second step would count as another invalidation.
        const auto step_back = [this] {
            if (clock.invalidations == 0) {
                time.wall_ns -= 5 * kSecondNs;
            }
        };
        if (row.in_sync) {
            clock.on_sync = step_back;
            dependencies.open_fds = [] { return 17; };
        } else {
            clock.on_sync = {};
            dependencies.open_fds = [step_back] {
                step_back();
                return 17;
            };
        }
        // Six passes are needed for the second row: its step comes with the first dump, on the
        // fifth pass.
        run_passes(6);
        EXPECT_EQ(clock.invalidations, 1);
        EXPECT_THAT(out, HasSubstr("[time][e]Time jumped backward by -5.00s, resynchronizing\n"));
    }
}

TEST_F(MainLoopTest, AJumpOfThreeMinutesRestartsUnlessIgnored) {
    for (const bool ignore : {false, true}) {
        options.ignore_time_jumps = ignore;
        clock = ScriptedClock({1});
        clock.valid = true;
        // Reset before the hook is set, since the hook is part of the object being replaced.
        time = ManualTime();
        time.after_wait = [](ManualTime& t) {
            if (t.waits.size() == 2) {
                // The wall clock advances 182 s in a pass of 2 s, a jump of exactly 180 s, so the
                // limit itself already counts as a restart.
                t.wall_ns += 180 * kSecondNs;
            }
        };
        const MainLoop::End end = run_passes(4);
        EXPECT_EQ(end, ignore ? MainLoop::End::Stopped : MainLoop::End::RestartForTimeJump);
        EXPECT_EQ(time.waits.size(), ignore ? 4u : 2u) << "the restart leaves at once";
        EXPECT_THAT(out, HasSubstr("[time][w]Time jumped forward by 180.00s, restarting\n"));
        EXPECT_EQ(clock.invalidations, 1);
        EXPECT_THAT(clock.jumps, ElementsAre(180s)) << "the clock is told how far";
        // A restart leaves before any synchronisation; an ignored jump is followed by one, as for
        // a small jump.
        EXPECT_EQ(clock.syncs, ignore ? 1 : 0);
    }
}

TEST_F(MainLoopTest, StatusDumpOfClockRingAndHost) {
    // The program clock is set 23 s ahead of the system clock, so a key filled from the wrong one
    // shows. The nanoseconds just below a full second show that df-stats-since is cut, not
    // rounded.
    clock.time = 1'700'000'123;
    time.wall_ns = 1'700'000'100 * kSecondNs + 999'999'999;
    // Full at the message ring's own size, whatever it is.
    constexpr std::size_t kSlots = kivo::decoder::MessageRing::capacity();
    struct Ring {
        std::size_t length;
        const char* full;
    } const rings[] = {{0, "false"}, {kSlots - 1, "false"}, {kSlots, "true"}};
    for (const auto& ring : rings) {
        dependencies.msg_ring_length = [&ring] { return ring.length; };
        auto on_manual_wall = dependencies;
        on_manual_wall.system_now_ns = [this] { return time.wall_now_ns(); };
        MainLoop loop(clock, time, on_manual_wall, options);
        loop.status_dump();
        EXPECT_EQ(monitor.get("msg_ring_full"), ring.full) << ring.length;
        EXPECT_EQ(monitor.get("msg_ring_length"), std::to_string(ring.length));
    }
    EXPECT_EQ(monitor.get("df-stats-since"), "1700000100");
    EXPECT_EQ(monitor.get("time_update_utc"), "1700000123");
    EXPECT_EQ(monitor.get("time_update_utc_s"), "2023-11-14 22:15:23");
    EXPECT_EQ(monitor.get("open_fds"), "17");
    EXPECT_EQ(monitor.get("local_ips"), "192.0.2.7,fd00::7");
    EXPECT_THAT(read_file(dir.file("status.txt")), HasSubstr("msg_ring_full=true\n"));
}

TEST_F(MainLoopTest, StatusDumpCarriesTheCompressionCpuTotalInMicroseconds) {
    std::uint64_t total_ns = 0;
    dependencies.compress_cpu_ns = [&total_ns] { return total_ns; };
    MainLoop loop(clock, time, dependencies, options);
    struct Total {
        std::uint64_t ns;
        const char* shown;
    } const totals[] = {{0, "0"}, {1'999, "1"}, {7'300'000'000'123, "7300000000"}};
    // Nanoseconds are divided by 1000 and cut, so 1'999 gives 1. The last total still exceeds 32
    // bits in microseconds. One loop serves all rows, as the total is read anew at each dump.
    for (const auto& [ns, shown] : totals) {
        total_ns = ns;
        loop.status_dump();
        EXPECT_EQ(monitor.get("zstd_compress_cpu_us"), shown) << ns;
    }
}

// The key lists the 32 counters in hexadecimal, so 400 appears as 190. The file holds the same
// counters as 4-byte values, 128 bytes in all: counter 17 starts at byte 17 x 4 = 68 and counter
// 11 at byte 44.
TEST_F(MainLoopTest, CountsOfOneWindowInTheKeyAndTheFile) {
    for (int i = 0; i < 400; ++i) {
        ++counters[17];
    }
    counters[11] += 3;
    kivo::decoder::DfStatsFile file;
    ASSERT_TRUE(file.open(dir.file("stats.bin")));
    dependencies.rx_stats_file = &file;
    MainLoop loop(clock, time, dependencies, options);
    loop.status_dump();
    EXPECT_EQ(monitor.get("df-stats"),
              "0,0,0,0,0,0,0,0,0,0,0,3,0,0,0,0,0,190,0,0,0,0,0,0,0,0,0,0,"
              "0,0,0,0");
    const std::string bytes = read_file(dir.file("stats.bin"));
    ASSERT_EQ(bytes.size(), 128u);
    EXPECT_EQ(bytes.substr(68, 4), std::string("\x90\x01\x00\x00", 4)) << "400, little-endian";
    EXPECT_EQ(bytes.substr(44, 4), std::string("\x03\x00\x00\x00", 4));
    EXPECT_THAT(read_file(dir.file("status.txt")), HasSubstr("df-stats=0,0,0,0,0,0,0,0,0,0,0,3,"));
    for (const auto& counter : counters) {
        EXPECT_EQ(counter.load(), 0u) << "reset by the dump";
    }
    loop.status_dump();
    EXPECT_EQ(monitor.get("df-stats"),
              "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
              "0,0,0");
    // Still 128 bytes: the second dump replaces the first window in the file and does not append
    // to it.
    EXPECT_EQ(read_file(dir.file("stats.bin")), std::string(128, '\0')) << "the next window";
}

TEST_F(MainLoopTest, AStopEndsThePassAtOnce) {
    kivo::libcommon::StopSignal stop;
    kivo::decoder::StopSignalWait wait(stop);
    clock.valid = true;
    // Seconds of half a minute: a pass the stop does not end lasts a minute, far beyond what a
    // loaded machine adds to one that it does.
    const TestClock long_seconds(30s);
    dependencies.steady = &long_seconds;
    MainLoop loop(clock, wait, dependencies, options);
    std::atomic<std::int64_t> requested_ns{0};
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);  // most likely inside a pass's 2 s wait by now
        // Taken before the request, so the measured time includes the whole wake-up and cannot
        // come out negative.
        requested_ns = std::chrono::steady_clock::now().time_since_epoch().count();
        stop.request();
    });
    EXPECT_EQ(loop.run(), MainLoop::End::Stopped);
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    // The count was taken in the steady clock's own ticks, so the same duration type restores the
    // time point unchanged. The join above makes sure the value has been stored.
    const std::chrono::steady_clock::time_point requested{
        std::chrono::steady_clock::duration(requested_ns.load())};
    EXPECT_LT(ended - requested, 30s) << "not the rest of a pass of a minute";
    EXPECT_EQ(clock.syncs, 0) << "nothing runs after the stop";
}

TEST(MainLoopRestartTest, TimeJumpRestartMarksTheReasonAndAsksForTheRestart) {
    ScratchDir dir;
    libcommon_impl::MonitorImpl monitor([] { return 0; }, dir.path().string() + "/");
    monitor.open(dir.file("status.txt"));
    // In a child process: the stop it begins is the whole process's.
    EXPECT_EXIT(
        {
            kivo::decoder::restart_for_time_jump(monitor);
            const bool done =
                kivo::decoder::g_restart && !kivo::decoder::g_working &&
                read_file(dir.file("status.txt")) == "termination_reason=max time jump exceeded\n";
            std::_Exit(done ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(OpenDescriptorsTest, CountsWhatIsOpen) {
    // Only the difference is checked, since the test process already has a number of descriptors
    // open that the test does not control.
    const int before = kivo::decoder::count_open_descriptors();
    const int fd = ::dup(STDERR_FILENO);
    EXPECT_EQ(kivo::decoder::count_open_descriptors(), before + 1);
    ::close(fd);
}

}  // namespace
