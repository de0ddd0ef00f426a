// The StatsD client's metric lines, tags, datagram filling and flushing.

#include <chrono>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <libcommon/statsd.h>

#include <test_support/logged_by.h>
#include <test_support/udp_listener.h>

namespace {

using namespace std::chrono_literals;

// No datagram is expected: wait only briefly for one.
constexpr int kQuietMs = 100;

// Each test gets its own UDP listener and a clock that moves only when the test adds to `now`, so
// the interval cases need no sleeping.
struct StatsDFixture : testing::Test {
    UdpListener collector;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};

    // With the default interval of an hour and a clock that stands still, a client sends only when
    // its ring fills or when it is destroyed. Tests that want the interval to matter pass their
    // own.
    std::unique_ptr<StatsD> make(std::size_t capacity, std::chrono::seconds interval = 3600s,
                                 StatsD::Tags default_tags = {}) {
        StatsD::Settings settings;
        settings.prefix = "p";
        settings.host = "127.0.0.1";
        settings.port = collector.port();
        settings.flush_interval = interval;
        settings.capacity = capacity;
        settings.default_tags = std::move(default_tags);
        // The client reads `now` through the fixture pointer, so a later `now += 10s` is visible
        // to its next call. The client must therefore not outlive the fixture; the tests keep it
        // in a local.
        settings.clock = [this] { return now; };
        return std::make_unique<StatsD>(std::move(settings));
    }
};

using StatsDTest = StatsDFixture;

struct LineCase {
    const char* why;
    std::function<void(StatsD&)> send;
    const char* line;
};

TEST_F(StatsDTest, MetricLines) {
    const LineCase cases[] = {
        {"counter without tags", [](StatsD& s) { s.count("n", 5); }, "p.n:5|c"},
        {"negative counter", [](StatsD& s) { s.count("n", -2); }, "p.n:-2|c"},
        {"tags sorted",
         [](StatsD& s) {
             s.count("n", 5, {"b", "a"});
         },
         "p.n:5|c|#a,b"},
        {"timing in whole milliseconds",
         [](StatsD& s) {
             // `1.5s` is a floating-point duration, so the cast to whole milliseconds has to be
             // explicit: 1.5 s becomes 1500.
             s.timing("t", std::chrono::duration_cast<std::chrono::milliseconds>(1.5s));
         },
         "p.t:1500|ms"},
        {"gauge", [](StatsD& s) { s.gauge("g", 42, {"x:1"}); }, "p.g:42|g|#x:1"},
        {"64-bit value", [](StatsD& s) { s.gauge("g", 1LL << 40); }, "p.g:1099511627776|g"},
    };
    // Capacity 1 makes each metric fill the ring, so every row arrives as a datagram of its own
    // and can be compared whole.
    auto statsd = make(1);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        row.send(*statsd);
        EXPECT_EQ(collector.receive(), row.line);
    }
}

TEST_F(StatsDTest, DefaultTagsJoinTheCallsTagsOnce) {
    auto statsd = make(1, 3600s, {"host:a", "shared"});
    statsd->count("n", 1, {"shared", "call"});
    EXPECT_EQ(collector.receive(), "p.n:1|c|#call,host:a,shared");
    // The second call passes no tags: "call" must not linger from the first one, while the default
    // tags still appear.
    statsd->count("n", 1);
    EXPECT_EQ(collector.receive(), "p.n:1|c|#host:a,shared");
}

TEST_F(StatsDTest, FullRingSendsOneDatagram) {
    auto statsd = make(3);
    statsd->count("a", 1);
    statsd->count("b", 2);
    EXPECT_EQ(collector.receive(kQuietMs), std::nullopt) << "queued until the ring fills";
    statsd->count("c", 3);
    EXPECT_EQ(collector.receive(), "p.a:1|c\np.b:2|c\np.c:3|c");
    EXPECT_EQ(collector.receive(kQuietMs), std::nullopt);
}

// Trace from the first metric at 0 s: b at 10 s stays queued, c at 11 s triggers the flush and
// travels in it, and d at 16 s is only 5 s after that flush. An interval still counted from 0 s
// would send d.
TEST_F(StatsDTest, FlushesOnTheFirstMetricAfterTheInterval) {
    auto statsd = make(10, 10s);
    statsd->count("a", 1);
    now += 10s;
    statsd->count("b", 1);
    EXPECT_EQ(collector.receive(kQuietMs), std::nullopt) << "exactly the interval is not past it";
    now += 1s;
    statsd->count("c", 1);
    EXPECT_EQ(collector.receive(), "p.a:1|c\np.b:1|c\np.c:1|c");
    now += 5s;
    statsd->count("d", 1);
    EXPECT_EQ(collector.receive(kQuietMs), std::nullopt) << "the interval restarts at the flush";
}

// Returns the metric name, not the line. The 6 covers the prefix "p.", and ":1|c", so the result
// fits only a one-digit count without tags; for 700 it is 694 characters. A length below 6 would
// wrap around in the unsigned subtraction.
std::string line_of(std::size_t length, char fill) {
    // "p." + name + ":1|c" is the line; pick the name to hit the length.
    return std::string(length - 6, fill);
}

// Joined, the lines would need 700 + 1 + 700 = 1401 bytes, two over the limit of 1399 that the
// next test fills exactly.
TEST_F(StatsDTest, LinesThatDoNotShareADatagramGoSeparately) {
    auto statsd = make(2);
    statsd->count(line_of(700, 'x'), 1);
    statsd->count(line_of(700, 'y'), 1);
    const auto first = collector.receive();
    const auto second = collector.receive();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 700u);
    EXPECT_EQ(second->size(), 700u);
    EXPECT_EQ(first->substr(0, 3), "p.x");
    EXPECT_EQ(second->substr(0, 3), "p.y");
}

TEST_F(StatsDTest, DatagramFilledToTheLimit) {
    auto statsd = make(2);
    // 699 + 1 + 699 = 1399 bytes: the largest datagram.
    statsd->count(line_of(699, 'x'), 1);
    statsd->count(line_of(699, 'y'), 1);
    const auto datagram = collector.receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->size(), 1399u);
}

TEST_F(StatsDTest, OversizedLineIsDroppedAndTheRingStillDrains) {
    auto statsd = make(3);
    statsd->count("before", 1);
    // The dropped line still takes one of the three slots: "after" is the third metric and sets
    // off the send.
    statsd->count(line_of(1399, 'z'), 1);  // can never fit, even alone
    statsd->count("after", 1);
    EXPECT_EQ(collector.receive(), "p.before:1|c\np.after:1|c");
    statsd->count(line_of(1398, 'w'), 1);  // the longest line that fits
    // Joining "p.a:1|c" to the long line would take 1398 + 1 + 7 = 1406 bytes, so the long line
    // leaves alone and the two short ones share the next datagram.
    statsd->count("a", 1);
    statsd->count("b", 1);
    const auto alone = collector.receive();
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->size(), 1398u);
    EXPECT_EQ(collector.receive(), "p.a:1|c\np.b:1|c");
}

TEST_F(StatsDTest, DestructionSendsWhatIsQueued) {
    auto statsd = make(10);
    statsd->count("late", 7);
    EXPECT_EQ(collector.receive(kQuietMs), std::nullopt);
    statsd.reset();
    EXPECT_EQ(collector.receive(), "p.late:7|c");
}

// The address is reported once when the client is made; the lines after it go nowhere and say
// nothing, even when the full queue makes each one a send.
TEST_F(StatsDTest, UnusableCollectorDropsLinesQuietly) {
    // The client is made and destroyed inside the lambda, so whatever its destructor logs is
    // captured as well.
    const std::string log = logged_by([&] {
        StatsD::Settings settings;
        settings.prefix = "p";
        settings.host = "not an address";
        settings.port = collector.port();
        settings.capacity = 1;
        StatsD statsd(std::move(settings));
        for (int i = 0; i < 5; ++i) {
            statsd.count("n", i);
        }
    });
    // Equal first and last positions mean at most one mention. They are also equal when there is
    // none, so the next check is needed to prove that the report was made.
    EXPECT_EQ(log.find("StatsD"), log.rfind("StatsD")) << log;
    EXPECT_NE(log.find("StatsD collector address 'not an address' is not usable"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("send error"), std::string::npos) << log;
    EXPECT_EQ(collector.receive(kQuietMs), std::nullopt);
}

// Neither the call nor the destructor may send the metric: with no slots there is nothing to fill
// and nothing left to flush.
TEST_F(StatsDTest, ZeroCapacityHoldsNothing) {
    auto statsd = make(0);
    statsd->count("n", 1);
    statsd.reset();
    EXPECT_EQ(collector.receive(kQuietMs), std::nullopt);
}

}  // namespace
