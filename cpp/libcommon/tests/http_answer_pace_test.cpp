// What a connection's reader acknowledged over an answer's last span, and what that says of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "http_answer_pace.h"

namespace {

using libcommon_impl::AcknowledgedHistory;
using libcommon_impl::AnswerPace;
using std::chrono::milliseconds;

TEST(HttpAnswerPace, AcknowledgedOverTheLastSpanJudgesTheReader) {
    struct Case {
        const char* comment;
        // The bytes of the connection the reader had acknowledged, by ms after the answer's start.
        std::function<std::uint64_t(int)> read;
        // The samples, in ms after the start; none: one every step (125 ms) until `now`.
        std::vector<int> samples;
        int now;                    // ms after the start
        bool queued;                // bytes wait in the send queue at `now`
        std::uint64_t least, most;  // bounds of the bytes acknowledged over the span
        AnswerPace pace;
        // What the connection's reader had acknowledged when the answer started: of answers
        // before it on the connection.
        std::uint64_t at_start = 0;
    };
    using enum AnswerPace;
    const auto at_rate = [](std::uint64_t rate) {
        return [rate](int ms) { return rate * static_cast<std::uint64_t>(ms) / 1000; };
    };
    constexpr std::uint64_t kMiB = 1024 * 1024;
    const auto after_mib = [](std::function<std::uint64_t(int)> read) {
        return [read](int ms) { return kMiB + read(ms); };
    };
    // What a never-reader's buffers take at once.
    const auto never_read = [](int ms) -> std::uint64_t { return ms < 50 ? 0 : 5000; };
    std::vector<int> every_130_ms;
    for (int ms = 130; ms < 5000; ms += 130) {
        every_130_ms.push_back(ms);
    }
    std::vector<int> every_10_ms;
    for (int ms = 10; ms < 3000; ms += 10) {
        every_10_ms.push_back(ms);
    }
    const Case cases[] = {
        {"younger than the span: keeping, though nothing acknowledged",
         [](int) { return 0u; },
         {},
         900,
         true,
         0,
         0,
         keeping},
        {"a never-reader: its buffers took its first bytes, then nothing",
         never_read,
         {},
         1500,
         true,
         0,
         0,
         stalled},
        {"the same with nothing queued, as while it waits for its file's next piece",
         never_read,
         {},
         1500,
         false,
         0,
         0,
         behind},
        {"fast, then stopped: far ahead of the rate, yet stalled",
         [](int ms) { return 500u * static_cast<std::uint64_t>(std::min(ms, 400)); },
         {},
         1600,
         true,
         0,
         0,
         stalled},
        {"a trickle after a lead: behind, though far ahead",
         [](int ms) -> std::uint64_t { return ms < 100 ? 0 : 200000 + 100 * ((ms - 100) / 250); },
         {},
         2000,
         true,
         400,
         400,
         behind},
        {"just under the rate's share", at_rate(900), {}, 2000, true, 900, 900, behind},
        {"the rate's share", at_rate(1000), {}, 2000, true, 1000, 1000, keeping},
        {"twice the rate", at_rate(2000), {}, 2000, true, 2000, 2000, keeping},
        {"a sample late, the loop busy: what came since the mark before the span counts",
         at_rate(1000),
         {1200},
         1300,
         true,
         1300,
         1300,
         keeping},
        {"samples far closer than a step: the marks still reach a span back", at_rate(1000),
         every_10_ms, 3000, true, 1000, 1125, keeping},
        {"long after the start, through many more samples than marks", at_rate(800), every_130_ms,
         5000, true, 800, 900, behind},
        // A pipelined answer starts while its reader still takes the one before it.
        {"started at a connection count of 1 MiB: its first span counts from there, not from 0",
         after_mib(at_rate(900)),
         {},
         1000,
         true,
         900,
         900,
         behind,
         kMiB},
        {"the same with nothing taken since its start: stalled",
         after_mib([](int) { return 0u; }),
         {},
         1000,
         true,
         0,
         0,
         stalled,
         kMiB},
        {"the same without a sample since its start",
         after_mib(at_rate(900)),
         {0},
         1500,
         true,
         1350,
         1350,
         keeping,
         kMiB},
    };
    constexpr std::uint64_t kRate = 1000;  // bytes a second: a share of 1000 over the span
    constexpr milliseconds kSpan{1000};
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    for (const Case& c : cases) {
        AcknowledgedHistory history;
        history.start(start, kSpan, c.at_start);
        std::vector<int> samples = c.samples;
        if (samples.empty()) {
            for (int ms = 125; ms <= c.now; ms += 125) {
                samples.push_back(ms);
            }
        }
        for (const int ms : samples) {
            history.note(start + milliseconds(ms), c.read(ms));
        }
        const auto now = start + milliseconds(c.now);
        const std::uint64_t acknowledged = c.read(c.now);
        const std::uint64_t over_span = history.over_span(now, acknowledged);
        EXPECT_GE(over_span, c.least) << c.comment;
        EXPECT_LE(over_span, c.most) << c.comment;
        EXPECT_EQ(history.pace(now, acknowledged, kRate, c.queued), c.pace) << c.comment;
    }
}

}  // namespace
