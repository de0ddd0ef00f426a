// The tarsk batch delay against datagram sizes: how it climbs, steps and when it is evaluated.

#include <chrono>
#include <vector>

#include <gtest/gtest.h>
#include <tarsk/batch_delay_calculator.h>

#include <test_support/fake_feed_service.h>

namespace {

using namespace std::chrono_literals;
using kivo::tarsk::BatchDelayCalculator;

// The largest tarsk datagram: 2 bytes of radar id, a 7-byte header and 1,687 bytes of payload.
constexpr unsigned kLargestDatagram = 1696;

TEST(BatchDelayCalculator, DatagramsTwoSecondsApartClimbTo150AndStay) {
    FakeSteadyClock clock;
    BatchDelayCalculator delay(clock);
    EXPECT_EQ(delay.get_delay_milliseconds(), 50ms);
    std::vector<std::chrono::milliseconds> seen;
    for (int i = 0; i < 6; ++i) {
        clock.advance(2s);
        delay.update_batches(kLargestDatagram);
        seen.push_back(delay.get_delay_milliseconds());
    }
    EXPECT_EQ(seen,
              (std::vector<std::chrono::milliseconds>{75ms, 100ms, 125ms, 150ms, 150ms, 150ms}));
}

TEST(BatchDelayCalculator, MeanSizeDecidesTheStep) {
    struct Row {
        const char* what;
        std::vector<unsigned> sizes;  // the last one ends the period
        int evaluations_before;       // small datagrams evaluated first to raise the delay
        std::chrono::milliseconds expected;
    };
    const std::vector<Row> rows = {
        {"mean exactly 1940 lowers", {1940}, 1, 70ms},
        {"mean 1939 raises", {1939}, 1, 100ms},
        {"integer mean of 1939 and 1942 is 1940", {1939, 1942}, 1, 70ms},
        {"a lowering at 50 stays at 50", {5000}, 0, 50ms},
        {"all datagrams since the last evaluation count", {100, 100, 100, 3000}, 0, 75ms},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FakeSteadyClock clock;
        BatchDelayCalculator delay(clock);
        for (int i = 0; i < row.evaluations_before; ++i) {
            clock.advance(2s);
            delay.update_batches(100);
        }
        for (std::size_t i = 0; i + 1 < row.sizes.size(); ++i) {
            delay.update_batches(row.sizes[i]);
        }
        clock.advance(10s);  // a long gap: still one evaluation
        delay.update_batches(row.sizes.back());
        EXPECT_EQ(delay.get_delay_milliseconds(), row.expected);
    }
}

TEST(BatchDelayCalculator, NoEvaluationBeforeTwoSeconds) {
    FakeSteadyClock clock;
    BatchDelayCalculator delay(clock);
    clock.advance(2s - 1ns);
    delay.update_batches(100);
    EXPECT_EQ(delay.get_delay_milliseconds(), 50ms);
    clock.advance(1ns);
    delay.update_batches(100);
    EXPECT_EQ(delay.get_delay_milliseconds(), 75ms);
}

}  // namespace
