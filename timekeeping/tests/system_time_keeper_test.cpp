// The program's clock: validation, drift, failures, offline mode and loopback servers.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <libcommon/impl/monitor_impl.h>
#include <libcommon/options.h>
#include <timekeeping/system_time_keeper.h>
#include <timekeeping/timeval_utils.h>

#include "fake_ntp_server.h"

namespace timekeeping {
namespace {

using namespace std::chrono_literals;
using libcommon::NtpError;
using Outcome = SystemTimeKeeper::NtpOutcome;

constexpr std::int64_t kNow = 1718409600;  // 2024-06-15 00:00:00 UTC

// The two counts after the offset are the DNS and NTP queries the attempt is said to have used.
// They surface in the monitor as dns_queries "1" and ntp_queries "3" after one success.
Outcome ok(std::int64_t offset_us) {
    return {offset_us, 1, 3};
}
// A failed attempt still carries one DNS query but no NTP query, so dns_queries goes on growing
// through failures.
Outcome failed(NtpError e) {
    return {e, 1, 0};
}

// A clock with everything outside it scripted: NTP results, steady and system time, the flags.
struct Harness {
    // Results are taken from the front, one per measurement. Once the queue is empty a measurement
    // gives NO_RESPONSE, so a test that queues nothing sees a failed attempt.
    std::deque<Outcome> ntp;
    int ntp_calls = 0;
    int time_server_calls = 0;
    // Zero means the time server answered and time_server_offset counts; -1 means it failed. The
    // default makes the fallback fail unless a test asks for it.
    int time_server_result = -1;
    std::int64_t time_server_offset = 0;
    bool offline = false;
    std::chrono::steady_clock::time_point steady{};
    timeval system{static_cast<time_t>(kNow), 0};
    std::atomic<std::uint8_t> radarcape{0};
    // Starts at 1 so that the offline test can see syncTime clear it.
    std::atomic<std::uint8_t> feed_timing{1};
    libcommon_impl::MonitorImpl monitor{[] { return std::int64_t{0}; }, "/nonexistent/"};
    std::vector<std::pair<SystemTimeKeeper::Output, std::string>> printed;
    // Has to stay the last member. Members are built in declaration order, and seams() hands the
    // clock pointers to the flags and the monitor above, with lambdas that read the other fields
    // through this. Being last, the clock is also destroyed first, before what it points to.
    SystemTimeKeeper clock{seams()};

    SystemTimeKeeper::Seams seams() {
        SystemTimeKeeper::Seams s;
        s.steady_now = [this] { return steady; };
        s.system_time = [this] { return system; };
        s.measure_ntp = [this](const std::string&) {
            ++ntp_calls;
            // The result is copied out before pop_front, since the front element no longer exists
            // after it.
            Outcome o = ntp.empty() ? failed(NtpError::NO_RESPONSE) : ntp.front();
            if (!ntp.empty()) {
                ntp.pop_front();
            }
            return o;
        };
        s.query_time_server = [this](const std::string&, std::uint16_t port, std::int64_t& off) {
            ++time_server_calls;
            // The tests built on this harness set no time-server-port option, so the clock has to
            // arrive at this port by itself.
            EXPECT_EQ(port, 8099);
            off = time_server_offset;
            return time_server_result;
        };
        s.offline = [this] { return offline; };
        s.is_radarcape_hw = &radarcape;
        s.feed_timing_required = &feed_timing;
        s.monitor = &monitor;
        s.print = [this](SystemTimeKeeper::Output where, const std::string& text) {
            printed.emplace_back(where, text);
        };
        return s;
    }

    // One NTP success with the offset, `at_seconds` after the steady clock's origin.
    int succeed(std::int64_t offset_us, std::int64_t at_seconds) {
        // Steady time moves before the attempt, so the gap between two successes is exactly the
        // difference of their at_seconds. The system time stays put, and the program's clock
        // changes by the offset alone.
        steady = std::chrono::steady_clock::time_point{} + std::chrono::seconds(at_seconds);
        ntp.push_back(ok(offset_us));
        return clock.syncTime();
    }
    // Scripts an NTP failure at the steady time already set. The result is syncTime's own, so it
    // can still be 1 when the time server steps in.
    int fail() {
        ntp.push_back(failed(NtpError::NO_RESPONSE));
        return clock.syncTime();
    }
    // A missing key becomes a text that no expected value equals, so the comparison fails with a
    // readable message.
    std::string key(const char* name) const { return monitor.get(name).value_or("<unset>"); }
    std::string last_line() const { return printed.empty() ? "" : printed.back().second; }
};

TEST(SystemTimeKeeperFormat, MicrosecondsAsSeconds) {
    struct {
        std::int64_t us;
        const char* text;
    } rows[] = {
        {0, "+0.000"},        // the sign shows for zero too
        {1234567, "+1.235"},  // rounded to milliseconds
        {-2000000, "-2.000"},
        {468750, "+0.469"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(SystemTimeKeeper::formatMicrosecondsAsDouble(r.us), r.text) << r.us;
    }
}

TEST(SystemTimeKeeperFormat, OfflineArguments) {
    struct {
        const char* arg;
        bool offline;
    } rows[] = {
        {"--offline", true},  {"--offline=no", true},  // any value counts
        {"--offline=", true}, {"--offlinex", false},   // another character continues the name
        {"-offline", false},  {"--offlin", false},
    };
    // The option's name has to be followed by the end of the text or by an equals sign, which is
    // why the longer and the shorter spelling are both turned down.
    for (const auto& r : rows) {
        EXPECT_EQ(SystemTimeKeeper::isOfflineArgument(r.arg), r.offline) << r.arg;
    }
}

TEST(SystemTimeKeeperUtils, TimevalArithmeticTruncatesTowardZero) {
    using namespace utils;
    EXPECT_EQ(timevalToMicroseconds({3, 250000}), 3250000);
    // Both fields take the sign of the whole: -1500000 is -1 s and -500000 us, not -2 s and
    // +500000 us. Code that reads tv_usec must expect a negative value from these helpers when the
    // total is below zero.
    const timeval negative = microsecondsToTimeval(-1500000);
    EXPECT_EQ(negative.tv_sec, -1);
    EXPECT_EQ(negative.tv_usec, -500000);
    // The sum goes through the carry: 1900000 + 200000 = 2100000 us, which is 2 s and 100000 us.
    // The difference below borrows likewise, 1100000 - 200000 = 900000 us.
    const timeval sum = timeval{1, 900000} + 200000;
    EXPECT_EQ(sum.tv_sec, 2);
    EXPECT_EQ(sum.tv_usec, 100000);
    const timeval diff = timeval{1, 100000} - timeval{0, 200000};
    EXPECT_EQ(diff.tv_sec, 0);
    EXPECT_EQ(diff.tv_usec, 900000);
    EXPECT_EQ(timevalToMicroseconds(timeval{0, 0} - 1), -1);
}

TEST(SystemTimeKeeper, StartsInvalidAndReadsTheSystemClockPlusOffset) {
    Harness h;
    EXPECT_FALSE(h.clock.isValid());
    EXPECT_EQ(h.clock.getTime(), kNow);
    // The system clock reads kNow exactly, so 1.5 s less is kNow - 2 whole seconds plus 500000 us.
    // getTime and the return value of getTimeOfDay give those whole seconds, without rounding up
    // to kNow - 1.
    ASSERT_EQ(h.succeed(-1500000, 0), 1);
    timeval now{};
    EXPECT_EQ(h.clock.getTimeOfDay(now), kNow - 2);
    EXPECT_EQ(now.tv_sec, kNow - 2);
    EXPECT_EQ(now.tv_usec, 500000);
    EXPECT_EQ(h.clock.getTime(), kNow - 2);
}

TEST(SystemTimeKeeper, SetTimeOfDayLimit) {
    struct {
        std::int64_t ahead_us;
        int result;
    } rows[] = {
        {7200900000, 1},   // 7200.9 s: whole seconds 7200, accepted
        {7201000000, 0},   // 7201 s: refused
        {-7200900000, 1},  // behind by the same
        {-7201000000, 0},
    };
    for (const auto& r : rows) {
        Harness h;
        // The limit applies to the whole seconds of the microsecond difference, not to the
        // difference of the tv_sec fields. With 7200.9 s behind, the target is kNow - 7201 s and
        // 100000 us: the fields differ by 7201, yet the difference truncates to -7200 and is
        // accepted.
        const timeval target =
            utils::microsecondsToTimeval(utils::timevalToMicroseconds(h.system) + r.ahead_us);
        EXPECT_EQ(h.clock.setTimeOfDay(target), r.result) << r.ahead_us;
        EXPECT_EQ(h.clock.isValid(), r.result == 1);
        // A refused time leaves the clock as it was, invalid with offset 0. An accepted one
        // validates it but is not counted as a synchronisation, as the next check shows.
        EXPECT_EQ(h.clock.offset(), r.result == 1 ? r.ahead_us : 0);
        EXPECT_EQ(h.clock.syncCount(), 0U);
    }
}

TEST(SystemTimeKeeper, FirstSuccessValidatesAndPublishes) {
    Harness h;
    h.system = {static_cast<time_t>(kNow), 0};
    ASSERT_EQ(h.succeed(2'000'000, 0), 1);  // a large offset still validates the first time
    EXPECT_TRUE(h.clock.isValid());
    // The first success has no earlier one to measure drift from, so the line ends after the
    // offset; later successes add a drift part.
    EXPECT_EQ(h.last_line(), "[time][i]Time synchronized correctly, offset +2.000 seconds\n");
    // The published times are read from the corrected clock, after the new offset is in place:
    // kNow + 2 and not kNow. Both success keys further down hold this same instant.
    EXPECT_EQ(h.key("timing_time_last_attempt"), std::to_string(kNow + 2));
    EXPECT_EQ(h.key("timing_last_result"), "success");
    EXPECT_EQ(h.key("timing_last_offset"), "+2.000");
    EXPECT_EQ(h.key("timing_last_drift"), "+2.000");  // the correction from 0
    EXPECT_EQ(h.key("timing_is_valid"), "1");
    EXPECT_EQ(h.key("timing_time_since_last_success"), std::to_string(kNow + 2));
    EXPECT_EQ(h.key("timing_time_last_success"), std::to_string(kNow + 2));
    EXPECT_EQ(h.key("timing_source"), "NTP");
    EXPECT_EQ(h.key("dns_queries"), "1");
    EXPECT_EQ(h.key("ntp_queries"), "3");
}

// Second success after a first one with offset 0 at steady time 0.
struct DriftRow {
    const char* what;
    std::int64_t elapsed_s;
    std::int64_t correction_us;
    // Microseconds per minute, the correction times 60 over the elapsed seconds, truncated: 1000 *
    // 60 / 120 = 500, and -1000 * 60 / 7 = -8571. With zero elapsed the divisor is 1, so 80 gives
    // 4800. The clock is valid while the magnitude stays under 5000; 5000 itself is already too
    // much.
    std::int64_t drift;
    bool valid;
    // The full text of the last printed line, or null where the row does not check it. Values are
    // rounded to milliseconds for display, so a drift of 500 appears as +0.001.
    const char* line;
};

TEST(SystemTimeKeeper, DriftRule) {
    const DriftRow rows[] = {
        {"+1 ms after 120 s", 120, 1000, 500, true,
         "[time][i]Time synchronized correctly, offset +0.001 seconds, drift +0.001 "
         "seconds/minute\n"},
        {"exactly the limit", 60, 5000, 5000, false,
         "[time][e]Time synchronized, offset +0.005 seconds, drift +0.005 seconds/minute\n"},
        {"just below", 60, 4999, 4999, true, nullptr},
        {"negative beyond", 60, -5000, -5000, false, nullptr},
        {"truncated toward zero", 7, -1000, -8571, false, nullptr},
        // Under a second after the first: judged as a whole second, no division by zero.
        {"zero elapsed", 0, 80, 4800, true, nullptr},
        {"zero elapsed, large", 0, 100, 6000, false, nullptr},
    };
    for (const auto& r : rows) {
        Harness h;
        ASSERT_EQ(h.succeed(0, 0), 1);
        // The result is 1 even in the rows that end up invalid: it says that a time was obtained,
        // while isValid says whether the drift lets it be relied on.
        ASSERT_EQ(h.succeed(r.correction_us, r.elapsed_s), 1) << r.what;
        EXPECT_EQ(h.clock.drift(), r.drift) << r.what;
        EXPECT_EQ(h.clock.isValid(), r.valid) << r.what;
        EXPECT_EQ(h.clock.lastCorrection(), r.correction_us) << r.what;
        EXPECT_EQ(h.key("timing_is_valid"), r.valid ? "1" : "0") << r.what;
        if (r.line != nullptr) {
            EXPECT_EQ(h.last_line(), r.line) << r.what;
        }
    }
}

TEST(SystemTimeKeeper, FailureKeepsTheOffsetAndJudgesValidity) {
    struct {
        const char* what;
        // The successes come at steady times 0, 30 and 60. After a failure the clock stays valid
        // only with more than two successes behind it, a drift under the limit and no invalidation
        // since the last success.
        int successes;
        std::int64_t last_correction;  // of the third success, 60 s after the first
        bool invalidate;
        bool valid;
    } rows[] = {
        {"after one success", 1, 0, false, false},
        {"after two successes", 2, 0, false, false},
        {"three, drift 100", 3, 100, false, true},
        {"three, drift 6000", 3, 6000, false, false},
        // The offset was declared stale; a failed resync must not vouch for it again.
        {"three, drift 100, invalidated", 3, 100, true, false},
    };
    for (const auto& r : rows) {
        Harness h;
        std::int64_t offset = 1'000'000;
        for (int i = 0; i < r.successes; ++i) {
            if (i == 2) {
                // The third success alone moves the offset. Drift is taken over the time since the
                // first success, here 60 s, so a correction of 100 gives a drift of 100 and 6000
                // gives 6000.
                offset += r.last_correction;
            }
            ASSERT_EQ(h.succeed(offset, i * 30), 1);
        }
        if (r.invalidate) {
            h.clock.invalidateTime(5s);
            EXPECT_FALSE(h.clock.isValid());
        }
        EXPECT_EQ(h.fail(), 0) << r.what;
        EXPECT_EQ(h.clock.isValid(), r.valid) << r.what;
        EXPECT_EQ(h.clock.offset(), offset) << r.what;
        EXPECT_EQ(h.key("timing_last_result"), "failure");
        // The text is compared whole, and this line carries no newline, whereas the success lines
        // end in one.
        EXPECT_EQ(h.last_line(), "[time][e]Failed to synchronize time");
        EXPECT_EQ(h.key("dns_queries"), std::to_string(r.successes + 1));
    }
}

TEST(SystemTimeKeeper, InvalidatedClockRevalidatesOnlyBySuccess) {
    Harness h;
    ASSERT_EQ(h.succeed(0, 0), 1);
    ASSERT_EQ(h.succeed(0, 60), 1);
    ASSERT_EQ(h.succeed(0, 120), 1);
    // Three successes with no drift would let the clock stay valid through a failure, so it is the
    // invalidation alone that keeps it invalid in the two failures that follow.
    h.clock.invalidateTime(5s);
    EXPECT_EQ(h.fail(), 0);
    EXPECT_EQ(h.fail(), 0);
    EXPECT_FALSE(h.clock.isValid());
    // The next success is judged by the drift rule, not the first-success rule.
    ASSERT_EQ(h.succeed(100, 180), 1);
    EXPECT_TRUE(h.clock.isValid());
    // The elapsed time runs from the first success at 0, not from the previous one at 120: 100 *
    // 60 / 180 = 33 after truncation. Counting from the previous success would give 100.
    EXPECT_EQ(h.clock.drift(), 33);
    EXPECT_EQ(h.fail(), 0);
    EXPECT_TRUE(h.clock.isValid());
}

// Whether the clock may judge GPS time: kept through failed resyncs, unlike the valid flag. And
// which clock dates a GPS time of day: the program's once measured, for as long as the system
// clock's jumps since have not carried it half a day; the system clock's otherwise.
TEST(SystemTimeKeeper, SynchronisedForGpsTime) {
    // One scripted event. Its steady time is set before it runs, which matters because the age of
    // the last measurement decides whether the clock may judge GPS time.
    struct Step {
        enum Kind { Succeed, Fail, Invalidate, SetTime } kind;
        std::int64_t at_seconds;        // steady time of the step
        std::int64_t jump_seconds = 0;  // the system clock's step, back if negative (Invalidate)
    };
    enum class Dated { BySystem, ByProgram };
    // This length serves as two separate limits: the age of the last measurement, and the net sum
    // of system clock jumps since then. Both exclude the limit itself. At the drift limit of 5000
    // us a minute, 720 minutes come to 3600000 us, the 3.6 s mentioned in the table.
    constexpr std::int64_t kHalfDay = 12 * 3600;
    constexpr std::int64_t kDay = 2 * kHalfDay;
    // Every success finds the system clock a day ahead, so the two clocks' days differ.
    // clang-format off
    struct {
        const char* what;
        std::vector<Step> steps;
        std::int64_t checked_at;  // steady time of the reading
        bool synchronised;
        bool valid;
        // Jumps are summed with their sign and the sum is judged at the reading, not on the way:
        // 13 hours ahead and 13 back leave 0, so the program's clock dates; 30 ahead and 10 back
        // leave 20, so the system's does. A new measurement starts the sum afresh.
        Dated dated;
    } rows[] = {
        {"never synchronised", {}, 0, false, false, Dated::BySystem},
        {"one success", {{Step::Succeed, 0}}, 0, true, true, Dated::ByProgram},
        // A failed resync clears the valid flag so early, but the offset is as good as it was.
        {"one failure at sync count 1", {{Step::Succeed, 0}, {Step::Fail, 300}}, 300, true, false,
         Dated::ByProgram},
        {"one failure at sync count 2",
         {{Step::Succeed, 0}, {Step::Succeed, 300}, {Step::Fail, 600}}, 600, true, false,
         Dated::ByProgram},
        {"a failure alone", {{Step::Fail, 0}}, 0, false, false, Dated::BySystem},
        // 100 s moves the program clock by as much, far from another day.
        {"a detected jump of 100 s", {{Step::Succeed, 0}, {Step::Invalidate, 10, 100}}, 10, false,
         false, Dated::ByProgram},
        {"a jump, then failures",
         {{Step::Succeed, 0}, {Step::Invalidate, 10, 100}, {Step::Fail, 20}}, 20, false, false,
         Dated::ByProgram},
        {"a jump, then a success",
         {{Step::Succeed, 0}, {Step::Invalidate, 10, 100}, {Step::Succeed, 20}}, 20, true, true,
         Dated::ByProgram},
        // Without that setting the daemon restarts on such a jump, its clock unsynchronised.
        {"a day's jump with time jumps ignored", {{Step::Succeed, 0}, {Step::Invalidate, 10, kDay}}, 10, false, false,
         Dated::BySystem},
        {"jumps adding up to 12 hours",
         {{Step::Succeed, 0}, {Step::Invalidate, 10, kHalfDay / 2},
          {Step::Invalidate, 20, kHalfDay / 2}}, 20, false, false, Dated::BySystem},
        // A step undone leaves the program clock where the last measurement put it.
        {"6 hours ahead, then back",
         {{Step::Succeed, 0}, {Step::Invalidate, 10, kHalfDay / 2},
          {Step::Invalidate, 20, -kHalfDay / 2}}, 20, false, false, Dated::ByProgram},
        {"8 hours ahead, then back",
         {{Step::Succeed, 0}, {Step::Invalidate, 10, 8 * 3600},
          {Step::Invalidate, 20, -8 * 3600}}, 20, false, false, Dated::ByProgram},
        // Past the limit on the way, yet nothing is held there.
        {"13 hours ahead, then back",
         {{Step::Succeed, 0}, {Step::Invalidate, 10, 13 * 3600},
          {Step::Invalidate, 20, -13 * 3600}}, 20, false, false, Dated::ByProgram},
        {"12 hours back", {{Step::Succeed, 0}, {Step::Invalidate, 10, -kHalfDay}}, 10, false,
         false, Dated::BySystem},
        // 20 hours net: a sum held at the limit would have come back to 2.
        {"30 hours ahead, then 10 back",
         {{Step::Succeed, 0}, {Step::Invalidate, 10, 30 * 3600},
          {Step::Invalidate, 20, -10 * 3600}}, 20, false, false, Dated::BySystem},
        // The success measured the offset again, with the jump in it.
        {"a day's jump, then a success",
         {{Step::Succeed, 0}, {Step::Invalidate, 10, kDay}, {Step::Succeed, 20}}, 20, true, true,
         Dated::ByProgram},
        {"a set time of day", {{Step::SetTime, 0}}, 0, true, true, Dated::ByProgram},
        // A clock free-running for 12 hours within the drift limit may be 3.6 s off.
        {"just under 12 hours after the last success",
         {{Step::Succeed, 0}, {Step::Fail, 300}}, kHalfDay - 1, true, false, Dated::ByProgram},
        // ... too far to judge GPS time by, but not to date it.
        {"12 hours after the last success",
         {{Step::Succeed, 0}, {Step::Fail, 300}}, kHalfDay, false, false, Dated::ByProgram},
        {"12 hours after the first, one after the last",
         {{Step::Succeed, 0}, {Step::Succeed, 11 * 3600}}, kHalfDay, true, true,
         Dated::ByProgram},
        {"12 hours after a set time of day", {{Step::SetTime, 0}}, kHalfDay, false, true,
         Dated::ByProgram},
    };
    // clang-format on
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Harness h;
        for (const Step& step : r.steps) {
            h.steady =
                std::chrono::steady_clock::time_point{} + std::chrono::seconds(step.at_seconds);
            switch (step.kind) {
                case Step::Succeed:
                    // The first success is accepted with an offset of a whole day. Repeating the
                    // same offset makes later corrections 0, so drift never clears the valid flag
                    // in this table.
                    ASSERT_EQ(h.succeed(-86'400'000'000, step.at_seconds), 1);
                    break;
                case Step::Fail:
                    ASSERT_EQ(h.fail(), 0);
                    break;
                case Step::Invalidate:
                    // The system clock moves first and the clock is then told by how much.
                    // Invalidation keeps the offset, so the program's time is carried along by the
                    // same jump.
                    h.system.tv_sec += step.jump_seconds;
                    h.clock.invalidateTime(std::chrono::seconds(step.jump_seconds));
                    break;
                case Step::SetTime:
                    // An hour back is within the 7200 s that setTimeOfDay accepts, and since kNow
                    // is midnight UTC it falls on the previous day.
                    ASSERT_EQ(h.clock.setTimeOfDay({static_cast<time_t>(kNow - 3600), 0}), 1);
                    break;
            }
        }
        h.steady = std::chrono::steady_clock::time_point{} + std::chrono::seconds(r.checked_at);
        EXPECT_EQ(h.clock.isSynchronisedForGpsTime(), r.synchronised);
        EXPECT_EQ(h.clock.isValid(), r.valid);
        // The published key is compared only when the last step was a syncTime; after an
        // invalidation or a set time nothing is expected of it.
        if (!r.steps.empty() && r.steps.back().kind != Step::Invalidate &&
            r.steps.back().kind != Step::SetTime) {
            EXPECT_EQ(h.key("timing_is_valid"), r.valid ? "1" : "0") << "the status says it too";
        }
        // After a success the two readings lie 86400 s apart, and after a set time 3600 s, so a
        // match with one rules out the other.
        const std::int64_t program = h.clock.getTime();
        const std::int64_t system = h.system.tv_sec;
        EXPECT_EQ(h.clock.gpsDatingSeconds(), r.dated == Dated::ByProgram ? program : system);
    }
}

TEST(SystemTimeKeeper, KissOfDeathChangesNothing) {
    Harness h;
    // With the flag set, an ordinary NTP failure would go on to the time server. A kiss-o'-death
    // must not, and the call count below shows it.
    h.radarcape = 1;
    ASSERT_EQ(h.succeed(1000, 0), 1);
    // A copy of the whole status text, so that no key may change, including dns_queries, although
    // the scripted outcome carries a query of its own.
    const auto keys_before = h.monitor.toString();
    const auto lines_before = h.printed.size();
    h.ntp.push_back(failed(NtpError::KISS_OF_DEATH));
    EXPECT_EQ(h.clock.syncTime(), 2);
    EXPECT_EQ(h.time_server_calls, 0);
    EXPECT_TRUE(h.clock.isValid());
    EXPECT_EQ(h.clock.offset(), 1000);
    EXPECT_EQ(h.clock.syncCount(), 1U);
    EXPECT_EQ(h.monitor.toString(), keys_before);
    // Only the attempt's opening line.
    ASSERT_EQ(h.printed.size(), lines_before + 1);
    EXPECT_EQ(h.last_line(), "[time][i]Synchronizing time via NTP");
}

TEST(SystemTimeKeeper, TimeServerOnlyOnRadarcapeHardware) {
    Harness h;
    h.time_server_result = 0;
    h.time_server_offset = 777000;
    EXPECT_EQ(h.fail(), 0);  // flag clear: no time query
    EXPECT_EQ(h.time_server_calls, 0);

    h.radarcape = 1;
    // NTP fails again but the time server answers, so the attempt as a whole succeeds. Its offset
    // is the clock's first and validates it under the first-success rule.
    EXPECT_EQ(h.fail(), 1);
    EXPECT_EQ(h.time_server_calls, 1);
    EXPECT_TRUE(h.clock.isValid());
    EXPECT_EQ(h.clock.offset(), 777000);
    EXPECT_EQ(h.key("timing_source"), "KIVO");
    EXPECT_EQ(h.key("dns_queries"), "1");  // only the first failure's count

    h.time_server_result = -1;
    EXPECT_EQ(h.fail(), 0);
    EXPECT_EQ(h.time_server_calls, 2);
    // When both sources fail, the offset from the earlier time-server success stays in use.
    EXPECT_EQ(h.clock.offset(), 777000);
    EXPECT_EQ(h.key("timing_last_result"), "failure");
}

TEST(SystemTimeKeeper, OfflineClearsTheFeedFlagAndQueriesNothing) {
    Harness h;
    h.offline = true;
    // Offline, the attempt is still recorded as a failure with its time, but it ends before a
    // measurement and prints nothing, not even the opening line.
    EXPECT_EQ(h.clock.syncTime(), 0);
    EXPECT_EQ(h.feed_timing.load(), 0);
    EXPECT_EQ(h.ntp_calls, 0);
    EXPECT_FALSE(h.clock.isValid());
    EXPECT_EQ(h.key("timing_last_result"), "failure");
    EXPECT_EQ(h.key("timing_time_last_attempt"), std::to_string(kNow));
    EXPECT_TRUE(h.printed.empty());
}

TEST(SystemTimeKeeper, SynchronisesAgainstALoopbackServer) {
    // The samples spread too far to end the burst early, so all six are taken. Dropping 1.0 and
    // 0.125 leaves 0.25 + 0.5 + 0.75 + 0.375 = 1.875, and a quarter of that is 0.46875 s.
    ntp_test::FakeNtpServer server({{ntp_test::Step::Good, 0.25},
                                    {ntp_test::Step::Good, 0.5},
                                    {ntp_test::Step::Good, 0.75},
                                    {ntp_test::Step::Good, 1.0},
                                    {ntp_test::Step::Good, 0.125},
                                    {ntp_test::Step::Good, 0.375}},
                                   false);
    libcommon_impl::MonitorImpl monitor{[] { return std::int64_t{0}; }, "/nonexistent/"};
    std::atomic<std::uint8_t> radarcape{0};
    std::atomic<std::uint8_t> feed{0};
    // The NTP measurement and both clocks are left unset here, so the real ones run. The flags and
    // the monitor are passed by address and must outlive the clock, hence their declaration before
    // it.
    SystemTimeKeeper::Seams seams;
    seams.default_ntp_server = [] { return std::string("127.0.0.1"); };
    seams.ntp.port = server.port();
    seams.ntp.reply_timeout = 500ms;
    seams.ntp.pause_after_error = 1ms;
    seams.ntp.pause_after_sample = 1ms;
    seams.offline = [] { return false; };
    seams.is_radarcape_hw = &radarcape;
    seams.feed_timing_required = &feed;
    seams.monitor = &monitor;
    seams.print = [](SystemTimeKeeper::Output, const std::string&) {};
    SystemTimeKeeper clock(seams);
    ASSERT_EQ(clock.syncTime(), 1);
    EXPECT_TRUE(clock.isValid());
    // Real clocks on both ends: within the loopback round trip.
    EXPECT_NEAR(static_cast<double>(clock.offset()), 468750.0, 50000.0);
    EXPECT_EQ(monitor.get("ntp_queries").value_or(""), "6");
    EXPECT_EQ(monitor.get("dns_queries").value_or(""), "1");
    EXPECT_EQ(monitor.get("timing_source").value_or(""), "NTP");
}

TEST(SystemTimeKeeper, TimeQueryToTheServiceOverLoopback) {
    // A time server whose clock runs 10 s ahead of the request's stamp.
    const int fd = ntp_test::bound_udp();
    const std::uint16_t port = ntp_test::port_of(fd);
    std::thread server([fd] {
        // The wait is bounded so that the thread ends, and join returns, even if no request comes.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) != 1) {
            return;
        }
        std::array<std::uint8_t, 64> packet{};
        sockaddr_storage from{};
        // recvfrom reads this as the room available and overwrites it with the sender's address
        // length, which sendto then needs.
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd, packet.data(), packet.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        // The buffer is larger than the 20 bytes expected, so a longer packet shows up in n
        // instead of being cut to a size that looks right.
        if (n != 20 || packet[8] != 12) {
            return;
        }
        // The stamp's seconds lie in bytes 12 to 15, lowest byte first. The top byte is widened to
        // unsigned before its shift, because as a plain int a value of 128 or more would run into
        // the sign bit. The remaining bytes go back as they came.
        std::uint32_t seconds = packet[12] | (packet[13] << 8) | (packet[14] << 16) |
                                (static_cast<std::uint32_t>(packet[15]) << 24);
        seconds += 10;
        for (int i = 0; i < 4; ++i) {
            packet[12 + i] = static_cast<std::uint8_t>(seconds >> (8 * i));
        }
        ::sendto(fd, packet.data(), 20, 0, reinterpret_cast<sockaddr*>(&from), length);
    });
    // These options are shared by the whole process, so they are erased again before the
    // assertions: a failing ASSERT returns at once and would leave them set for later tests.
    auto& options = libcommon_impl::ArgsData::instance().values;
    options["time-server"] = "127.0.0.1";
    options["time-server-port"] = std::to_string(port);

    libcommon_impl::MonitorImpl monitor{[] { return std::int64_t{0}; }, "/nonexistent/"};
    std::atomic<std::uint8_t> radarcape{1};
    std::atomic<std::uint8_t> feed{0};
    SystemTimeKeeper::Seams seams;
    // The failure sends the clock on to the time server. That query has no replacement here, so
    // the real one goes over the socket.
    seams.measure_ntp = [](const std::string&) { return failed(NtpError::NO_RESPONSE); };
    seams.offline = [] { return false; };
    seams.is_radarcape_hw = &radarcape;
    seams.feed_timing_required = &feed;
    seams.monitor = &monitor;
    seams.print = [](SystemTimeKeeper::Output, const std::string&) {};
    SystemTimeKeeper clock(seams);
    const int result = clock.syncTime();
    // The join comes before the descriptor is closed, since the thread uses it, and before the
    // first ASSERT, since destroying a thread that is still joinable ends the program.
    server.join();
    ::close(fd);
    options.erase("time-server");
    options.erase("time-server-port");

    ASSERT_EQ(result, 1);
    EXPECT_TRUE(clock.isValid());
    // The answer is the request's own stamp plus 10 s, so time spent on the way can only make the
    // offset smaller. The upper bound is therefore exact, and the lower one leaves room for a
    // delay of up to 200 ms.
    EXPECT_LE(clock.offset(), 10'000'000);
    EXPECT_GT(clock.offset(), 10'000'000 - 200'000);
    EXPECT_EQ(monitor.get("timing_source").value_or(""), "KIVO");
    EXPECT_FALSE(
        monitor.get("dns_queries").has_value());  // a time-server success adds no NTP counts
}

}  // namespace
}  // namespace timekeeping
