// The clock supervision: jumps of the system clock, sync intervals and the start-up sync waits.

#include <sbs1tcp/daemon/clock_supervision.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libcommon/stop_signal.h>

#include "support/clock_test_fakes.h"

namespace {

using namespace std::chrono_literals;
using kivo::decoder::ClockJump;
using kivo::decoder::JumpDirection;
using kivo::decoder::MlatTimeNeeds;
using kivo::decoder::ProgramClock;
using testing::ElementsAreArray;
using testing::HasSubstr;

// Checks the clock supervision from the bottom up: classifying a jump, limiting the sync interval,
// scheduling the next sync and synchronising at start-up. Most of it runs without real waiting,
// since advances and time points are passed in as values and ManualTime records the waits asked of
// it. ScriptedClock supplies the result of each sync try and counts the tries, so a test can
// compare both the delays and the number of syncs. Only the checks of StopSignalWait at the end
// spend real time.
constexpr std::int64_t kMs = 1'000'000;  // nanoseconds

TEST(ClockJumpTest, ClassifiesTheSystemClocksAdvanceAgainstTheSteadyClock) {
    struct Case {
        // Both values are advances over the same span. Their difference is what counts: -3000 ms
        // against 2000 ms is a jump of -5000 ms.
        std::int64_t system_ns;
        std::int64_t steady_ns;
        // Backward means the system clock itself went back. A clock standing still for 2000 ms has
        // lost time too, yet it is classed as Forward, and just signed_ms keeps the minus sign.
        JumpDirection direction;
        // Zero unless the difference exceeds 1000 whole milliseconds. A difference of 1000.999999
        // ms is cut to 1000 and so is no jump.
        std::int64_t magnitude_ms;
        std::int64_t signed_ms;  // what the program's clock is told
        const char* message;     // empty: no jump
        // A restart is needed from 120000 ms on, in either direction. The message has its own
        // limit, so the two are checked separately.
        bool restart;
        const char* why;
    } const cases[] = {
        {-3000 * kMs, 2000 * kMs, JumpDirection::Backward, 5000, -5000,
         "[time][e]Time jumped backward by -5.00s, resynchronizing\n", false, "set back 5 s"},
        {182000 * kMs, 2000 * kMs, JumpDirection::Forward, 180000, 180000,
         "[time][w]Time jumped forward by 180.00s, restarting\n", true, "set forward 3 minutes"},
        {0, 2000 * kMs, JumpDirection::Forward, 2000, -2000,
         "[time][w]Time jumped forward by 2.00s, resynchronizing\n", false,
         "a wall clock standing still"},
        {3000 * kMs, 2000 * kMs, JumpDirection::None, 0, 0, "", false,
         "exactly 1000 ms is no jump"},
        {3001 * kMs, 2000 * kMs, JumpDirection::Forward, 1001, 1001,
         "[time][w]Time jumped forward by 1.00s, resynchronizing\n", false, "1001 ms is one"},
        {2000 * kMs + 999'999, 1000 * kMs, JumpDirection::None, 0, 0, "", false,
         "whole milliseconds are compared"},
        {-kMs, 2000 * kMs, JumpDirection::Backward, 2001, -2001,
         "[time][e]Time jumped backward by -2.00s, resynchronizing\n", false,
         "back by 1 ms is a backward jump"},
        {-999'999, 0, JumpDirection::None, 0, 0, "", false, "less than 1 ms back is not"},
        {122000 * kMs, 2000 * kMs, JumpDirection::Forward, 120000, 120000,
         "[time][w]Time jumped forward by 120.00s, resynchronizing\n", true,
         "the limit itself restarts while the message still says resynchronizing"},
        {-120000 * kMs, 2000 * kMs, JumpDirection::Backward, 122000, -122000,
         "[time][e]Time jumped backward by -122.00s, restarting\n", true, "far back"},
    };
    for (const auto& c : cases) {
        const ClockJump jump = kivo::decoder::classify_jump(c.system_ns, c.steady_ns);
        EXPECT_EQ(jump.direction, c.direction) << c.why;
        EXPECT_EQ(jump.magnitude_ms, c.magnitude_ms) << c.why;
        EXPECT_EQ(jump.signed_ms, c.signed_ms) << c.why;
        EXPECT_EQ(kivo::decoder::jump_message(jump), c.message) << c.why;
        EXPECT_EQ(kivo::decoder::jump_needs_restart(jump, false), c.restart) << c.why;
        // The second argument suppresses the restart whatever the size of the jump, so this holds
        // for the rows that would restart as well.
        EXPECT_FALSE(kivo::decoder::jump_needs_restart(jump, true)) << "ignore-time-jumps";
    }
}

TEST(ClockSyncIntervalTest, KeptWithin300To3600Seconds) {
    EXPECT_EQ(kivo::decoder::time_sync_interval(10), 300u);
    // A negative setting must be limited while still signed; turned into an unsigned number first,
    // it would be huge and come out as 3600.
    EXPECT_EQ(kivo::decoder::time_sync_interval(-5), 300u);
    EXPECT_EQ(kivo::decoder::time_sync_interval(1200), 1200u);
    EXPECT_EQ(kivo::decoder::time_sync_interval(100000), 3600u);
}

TEST(SyncScheduleTest, RetriesFailuresAndBackOffsLongerEachTime) {
    using Steady = std::chrono::steady_clock;
    kivo::decoder::SyncSchedule schedule(1200, 1s);
    const Steady::time_point t0{};
    schedule.start(t0, false);
    EXPECT_TRUE(schedule.is_due(t0)) << "no valid clock: the first pass synchronises";
    // Starting again with a valid clock replaces the immediate sync by a full interval.
    schedule.start(t0, true);
    EXPECT_EQ(schedule.next(), t0 + 1200s);

    testing::internal::CaptureStdout();
    std::vector<std::chrono::seconds> failures;
    for (int i = 0; i < 12; ++i) {
        // The time passed in stays t0, so next() - t0 is the delay of this failure alone and not a
        // running sum. It grows by 5 s per failure in a row and stays at 50 s from the tenth on.
        schedule.record(0, t0);
        failures.push_back(std::chrono::duration_cast<std::chrono::seconds>(schedule.next() - t0));
    }
    const std::vector<std::chrono::seconds> expected_failures = {5s,  10s, 15s, 20s, 25s, 30s,
                                                                 35s, 40s, 45s, 50s, 50s, 50s};
    EXPECT_THAT(failures, ElementsAreArray(expected_failures));

    // A success clears the failure count and returns to the normal interval, so the back-offs
    // below start from their shortest delay.
    schedule.record(ProgramClock::kSynchronised, t0);
    EXPECT_EQ(schedule.failures(), 0u);
    EXPECT_EQ(schedule.next(), t0 + 1200s);
    std::vector<std::chrono::seconds> back_offs;
    for (int i = 0; i < 22; ++i) {
        // Back-off answers grow by 30 s each: the twentieth reaches 20 * 30 = 600 s, and later
        // ones stay there.
        schedule.record(ProgramClock::kBackOff, t0);
        back_offs.push_back(std::chrono::duration_cast<std::chrono::seconds>(schedule.next() - t0));
    }
    EXPECT_EQ(back_offs.front(), 30s);
    EXPECT_EQ(back_offs[1], 60s);
    EXPECT_EQ(back_offs[19], 600s);
    EXPECT_EQ(back_offs.back(), 600s);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("[time][w]Synchronization delayed, received back-off response\n"));
}

// The waits of the start-up synchronisation, in seconds.
std::vector<std::chrono::milliseconds> start_waits(ScriptedClock& clock, MlatTimeNeeds mlat,
                                                   std::string* out = nullptr) {
    ManualTime time;
    testing::internal::CaptureStdout();
    // True means that start-up may go on, which also holds when every try failed; a stop is what
    // makes it false.
    EXPECT_TRUE(kivo::decoder::synchronise_clock_at_start(clock, time, mlat))
        << "start-up goes on, synchronised or not";
    const std::string printed = testing::internal::GetCapturedStdout();
    if (out != nullptr) {
        *out = printed;
    }
    return time.waits;
}

// Gives milliseconds because that is the element type of ManualTime::waits, so the lists compare
// directly.
std::vector<std::chrono::milliseconds> seconds(std::initializer_list<int> values) {
    std::vector<std::chrono::milliseconds> result;
    for (const int s : values) {
        result.emplace_back(std::chrono::seconds(s));
    }
    return result;
}

TEST(StartSynchronisationTest, DelaysGrowByFailureKind) {
    struct Case {
        // The last answer repeats once the list is used up, so {0} stands for a clock that fails
        // at all eight tries.
        std::deque<int> answers;
        // In order: MLAT is in use, it can do without GPS, and a check for valid GPS time. An
        // empty check counts as not valid.
        MlatTimeNeeds mlat;
        // The delay starts from 4 s. A plain failure adds 2 before the wait, giving 6, 8, 10; a
        // back-off doubles it, giving 8, 16, 32, 64, and from 64 on adds 2 as well. So 0 then 2
        // gives 4 + 2 = 6 and 6 * 2 = 12. The last failed try is followed by a wait too.
        std::vector<std::chrono::milliseconds> waits;
        // GPS waits and syncs share eight tries: five waits of 5 s leave three syncs, with delays
        // of 6, 8 and 10 s.
        int syncs;
        const char* why;
    } const cases[] = {
        {{0}, {}, seconds({6, 8, 10, 12, 14, 16, 18, 20}), 8, "plain failures"},
        {{2}, {}, seconds({8, 16, 32, 64, 66, 68, 70, 72}), 8, "back-off answers"},
        {{0, 2, 1}, {}, seconds({6, 12}), 3, "a back-off doubles the grown delay"},
        {{1}, {}, {}, 1, "synchronised at once"},
        {{1},
         {true, false, {}},
         seconds({5, 5, 5, 5, 5}),
         1,
         "MLAT needs GPS time: five waits for it, then the clock"},
        {{0},
         {true, false, {}},
         seconds({5, 5, 5, 5, 5, 6, 8, 10}),
         3,
         "the GPS waits use up tries"},
        {{1}, {true, true, {}}, {}, 1, "MLAT without GPS does not wait"},
        {{1}, {true, false, [] { return true; }}, {}, 1, "GPS time already valid"},
    };
    for (const auto& c : cases) {
        ScriptedClock clock(c.answers);
        std::string out;
        EXPECT_THAT(start_waits(clock, c.mlat, &out), ElementsAreArray(c.waits)) << c.why;
        EXPECT_EQ(clock.syncs, c.syncs) << c.why;
    }
    ScriptedClock failing({2});
    std::string out;
    // The GPS waits do not touch the growing delay, so the first back-off after them still waits 8
    // s.
    start_waits(failing, {true, false, {}}, &out);
    EXPECT_THAT(out, HasSubstr("[main][i]Waiting for GPS time\n[main][i]Waiting for GPS time\n"));
    EXPECT_THAT(out, HasSubstr("[main][w]Failed to synchronize time, waiting 8 seconds\n"
                               "[main][w]Failed to synchronize time, waiting 16 seconds\n"));
}

TEST(StartSynchronisationTest, AStopEndsItAtOnce) {
    // A stop during a wait: no further try, and start-up is told to go no further.
    ScriptedClock clock({0});
    ManualTime time;
    // The stop appears after the second wait, so the tries before the 6 s and 8 s waits are made
    // and a third is not.
    time.after_wait = [](ManualTime& t) { t.stopped = t.waits.size() == 2; };
    testing::internal::CaptureStdout();
    EXPECT_FALSE(kivo::decoder::synchronise_clock_at_start(clock, time, {}));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(clock.syncs, 2);

    // A stop inside the try that synchronises, or before the tries on a clock already valid:
    // start-up ends all the same.
    ScriptedClock synchronising({1});
    ManualTime stopped_inside;
    // The try succeeds and the stop arrives within it; the stop has to win over the success.
    synchronising.on_sync = [&] { stopped_inside.stopped = true; };
    EXPECT_FALSE(kivo::decoder::synchronise_clock_at_start(synchronising, stopped_inside, {}));
    ScriptedClock valid;
    valid.valid = true;
    ManualTime stopped_before;
    stopped_before.stopped = true;
    EXPECT_FALSE(kivo::decoder::synchronise_clock_at_start(valid, stopped_before, {}));
    // The stop is honoured before any try, and a valid clock does not turn the result into true.
    EXPECT_EQ(valid.syncs, 0);

    // Over a real stop request: a wait of 6 seconds, each of ten, ends as soon as it is
    // requested; half of that minute is more than a loaded machine adds to a prompt end.
    kivo::libcommon::StopSignal stop;
    kivo::decoder::StopSignalWait wait(stop);
    ScriptedClock failing({0});
    // With seconds of ten, the first wait of 6 would last a full minute, so ending within 30 s
    // shows that it was cut short.
    const TestClock long_seconds(10s);
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request();
    });
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    // EXPECT and not ASSERT: leaving the test here would destroy a thread not yet joined, which
    // ends the whole program.
    EXPECT_FALSE(kivo::decoder::synchronise_clock_at_start(failing, wait, {}, long_seconds));
    testing::internal::GetCapturedStdout();
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(failing.syncs, 1);
}

TEST(StopSignalWaitTest, WaitsTheWholeTimeUnlessStopped) {
    kivo::libcommon::StopSignal stop;
    kivo::decoder::StopSignalWait wait(stop);
    const auto start = std::chrono::steady_clock::now();
    // True means the whole time passed without a stop; the 30 ms are real and measured on the
    // steady clock.
    EXPECT_TRUE(wait.wait(30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    stop.request();
    EXPECT_TRUE(wait.stop_requested());
    EXPECT_FALSE(wait.wait(10s)) << "a stop requested before the wait ends it at once";
}

}  // namespace
