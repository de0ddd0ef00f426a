// What an answer's socket accepted over the last span, and what that says of its reader.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "http_answer_pace.h"

namespace {

using libcommon_impl::AcceptedHistory;
using libcommon_impl::AnswerPace;
using std::chrono::milliseconds;

TEST(HttpAnswerPace, AcceptedOverTheLastSpanJudgesTheReader) {
    struct Case {
        const char* comment;
        std::vector<std::pair<int, std::uint64_t>> writes;  // ms after the start, written before
        int now;                                            // ms after the start
        std::uint64_t written;                              // by now
        bool awaiting_piece;
        std::uint64_t least, most;  // bounds of the bytes accepted over the span
        AnswerPace pace;
    };
    using enum AnswerPace;
    // Every 100 ms from 0 to 1900, 200 bytes each.
    std::vector<std::pair<int, std::uint64_t>> at_twice_the_rate;
    for (int k = 0; k < 20; ++k) {
        at_twice_the_rate.emplace_back(100 * k, 200 * k);
    }
    // Every 130 ms from 0 to 4940, 100 bytes each: far more marks than the history keeps.
    std::vector<std::pair<int, std::uint64_t>> long_and_even;
    for (int k = 0; k < 39; ++k) {
        long_and_even.emplace_back(130 * k, 100 * k);
    }
    // A lead of 200000 bytes, then 100 bytes each 250 ms.
    std::vector<std::pair<int, std::uint64_t>> lead_then_trickle{{0, 0}, {100, 100000}};
    for (int k = 0; k < 7; ++k) {
        lead_then_trickle.emplace_back(300 + 250 * k, 200000 + 100 * k);
    }
    // 40 writes of 5000 bytes in the first 400 ms, then none.
    std::vector<std::pair<int, std::uint64_t>> fast_then_stopped;
    for (int k = 0; k < 40; ++k) {
        fast_then_stopped.emplace_back(10 * k, 5000 * k);
    }
    const Case cases[] = {
        {"younger than the span: keeping, though nothing moved since its first write",
         {{0, 0}},
         900,
         5000,
         false,
         5000,
         5000,
         keeping},
        {"a never-reader: its first write filled the socket, then nothing",
         {{0, 0}},
         1500,
         5000,
         false,
         0,
         0,
         stalled},
        {"the same while it waits for its file's next piece",
         {{0, 0}},
         1500,
         5000,
         true,
         0,
         0,
         behind},
        {"fast, then stopped: far ahead of the rate, yet stalled", fast_then_stopped, 1600, 200000,
         false, 0, 0, stalled},
        {"a trickle after a lead: behind, though far ahead", lead_then_trickle, 2000, 200700, false,
         400, 400, behind},
        {"just under the rate's share",
         {{0, 0}, {1200, 5000}, {1500, 5450}},
         2100,
         5900,
         false,
         900,
         900,
         behind},
        {"the rate's share",
         {{0, 0}, {1200, 5000}, {1500, 5450}},
         2100,
         6000,
         false,
         1000,
         1000,
         keeping},
        {"twice the rate", at_twice_the_rate, 2000, 4000, false, 1800, 2000, keeping},
        {"long after the start, through many marks", long_and_even, 5000, 3900, false, 800, 900,
         behind},
    };
    constexpr std::uint64_t kRate = 1000;  // bytes a second: a share of 1000 over the span
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    for (const Case& c : cases) {
        AcceptedHistory history;
        history.start(start, milliseconds(1000));
        for (const auto& [at, written] : c.writes) {
            history.note(start + milliseconds(at), written);
        }
        const auto now = start + milliseconds(c.now);
        const std::uint64_t accepted = history.accepted(now, c.written);
        EXPECT_GE(accepted, c.least) << c.comment;
        EXPECT_LE(accepted, c.most) << c.comment;
        EXPECT_EQ(history.pace(now, c.written, kRate, c.awaiting_piece), c.pace) << c.comment;
    }
}

}  // namespace
