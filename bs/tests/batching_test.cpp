// Merging payloads per aircraft and cutting batches by the two intervals.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <test_support/legacy_feed.h>

namespace {

using namespace std::chrono_literals;
using bs::BSContext;
using feed_test::kNoPosition;
using feed_test::kOnGround;
using feed_test::payload;
using feed_test::Payload;

// Drives a context through push, clock advance, trigger and take, and checks what each cut holds.
// FakeClockContext replaces the steady clock, so the intervals pass without waiting and can be
// tested right at their edges. trigger_network_push gives 1 when a cut was queued and 0 otherwise;
// take then fetches the batch and marks it sent, so that the next cut can follow.
constexpr std::int64_t kT = 1'700'000'000'000;  // a receive time, ms

// A context on a clock that the test moves.
struct FakeClockContext {
    BSContext::SteadyClock::time_point now{std::chrono::hours(1)};
    std::shared_ptr<BSContext> context;

    FakeClockContext() {
        BSContext::Seams seams;
        // Captures this rather than a copy of the time, so advance takes effect at once; the
        // object must therefore stay in place while the context lives.
        seams.steady_now = [this] { return now; };
        context = bs::create_network_context(BSContext::PayloadType::PROTOBUF, seams);
    }
    void advance(std::chrono::milliseconds by) { now += by; }
    // The addresses of the next queued batch, sorted; empty when none is queued.
    std::vector<std::uint64_t> take() {
        std::vector<std::uint64_t> keys;
        if (const auto batch = context->take_batch()) {
            for (const auto& [key, p] : *batch) {
                keys.push_back(key);
            }
        }
        // Without this the cut just taken could still count as pending and hold back the next
        // trigger.
        context->mark_sent();
        std::sort(keys.begin(), keys.end());
        return keys;
    }
};

// An unsupported payload type is refused at creation, not at the first push.
TEST(FeedContext, OnlyProtobufPayloadsAreSupported) {
    EXPECT_THROW(bs::create_network_context(static_cast<BSContext::PayloadType>(2)),
                 std::runtime_error);
}

// Each case pushes two updates of aircraft 0xABC, the second 1 ms later, and reads the one merged
// entry. A second update with a position and flags 0 clears the earlier flags, while one without a
// position leaves the on-ground state alone.
TEST(FeedContext, MergeRulesPerAircraft) {
    struct Case {
        const char* why;
        std::vector<Payload> updates;
        std::uint32_t flags;   // of the merged ac
        bool position;         // the merged ac has one
        const char* callsign;  // of the merged ac
    };
    const Case cases[] = {
        {"a later position replaces the earlier one; the first update's callsign stays",
         {payload(0xABC, kT, {{1, 2}}, 0, "KLM1"), payload(0xABC, kT + 1, {{3, 4}}, 0)},
         0,
         true,
         "KLM1"},
        {"an airborne position ends the on-ground state",
         {payload(0xABC, kT, {{1, 2}}, kOnGround), payload(0xABC, kT + 1, {{3, 4}}, 0)},
         0,
         true,
         ""},
        {"an update without a position keeps the on-ground state",
         {payload(0xABC, kT, {{1, 2}}, kOnGround), payload(0xABC, kT + 1, {}, kNoPosition)},
         kOnGround,
         true,
         ""},
        {"no position, then a position: bit 1 clears",
         {payload(0xABC, kT, {}, kNoPosition), payload(0xABC, kT + 1, {{3, 4}}, 0)},
         0,
         true,
         ""},
        {"two updates without a position keep bit 1",
         {payload(0xABC, kT, {}, kNoPosition), payload(0xABC, kT + 1, {}, kNoPosition)},
         kNoPosition,
         false,
         ""},
        {"an update without flags keeps the entry's",
         {payload(0xABC, kT, {{1, 2}}, kOnGround), payload(0xABC, kT + 1, {}, std::nullopt)},
         kOnGround,
         true,
         ""},
    };
    // One pass's updates handed over together merge as the same updates one by one.
    for (const bool together : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.why);
            SCOPED_TRACE(together ? "handed over together" : "one by one");
            FakeClockContext f;
            // A working copy, because the pushes may empty the payloads and the table is needed
            // for both rounds.
            std::vector<Payload> updates = c.updates;
            if (together) {
                f.context->push_protobuf_payloads(updates);
            } else {
                for (auto& update : updates) {
                    f.context->push_protobuf_payload(std::move(update));
                }
            }
            f.advance(5s);
            ASSERT_EQ(f.context->trigger_network_push(), 1);
            const auto batch = f.context->take_batch();
            ASSERT_TRUE(batch);
            ASSERT_EQ(batch->size(), 1u) << "one entry per aircraft";
            const kivo::proto::AC& ac = batch->at(0xABC).ac();
            EXPECT_EQ(ac.flags(), c.flags);
            EXPECT_EQ(ac.has_latitude() && ac.has_longitude(), c.position);
            EXPECT_EQ(ac.callsign(), c.callsign);
            EXPECT_EQ(ac.timestamp_msec(), static_cast<std::uint64_t>(kT + 1)) << "the later time";
            // Where the last update has no position, the merged one comes from the first update
            // and is checked for presence alone.
            if (c.position && c.updates.back().ac().has_latitude()) {
                EXPECT_FLOAT_EQ(ac.latitude(), 3);
            }
        }
    }
}

// The key decides, not the address. It defaults to the address, so address 0 alone gives none,
// while the same payload with key 0x1234 is kept and a real address with key 0 is dropped. In a
// group the unusable payloads fall out singly and 0x567 still gets in.
TEST(FeedContext, PayloadsWithoutAircraftOrKeyAreDropped) {
    FakeClockContext f;
    f.context->push_protobuf_payload(Payload{});               // no ac
    f.context->push_protobuf_payload(payload(0, kT));          // address 0, no key
    f.context->push_protobuf_payload(payload(0xABC, kT), 0);   // key 0
    f.context->push_protobuf_payload(payload(0, kT), 0x1234);  // a key of its own
    std::vector<Payload> together = {Payload{}, payload(0, kT), payload(0x567, kT)};
    f.context->push_protobuf_payloads(together);
    f.advance(5s);
    ASSERT_EQ(f.context->trigger_network_push(), 1);
    EXPECT_EQ(f.take(), (std::vector<std::uint64_t>{0x567, 0x1234}));
}

// Advances add up within a case. For 10/2 the triggers come at 1.9, 2, 3.9, 4 and 10 s: the
// partial cuts at 2 and 4 s restart the ground clock but not the full one, so the full cut still
// falls at 10 s. An on-ground aircraft without a position has to wait for it.
TEST(FeedContext, CutsFollowTheIntervals) {
    const std::uint64_t kGround = 0x111;  // on the ground with a position
    const std::uint64_t kAir = 0x222;
    const std::uint64_t kTaxiNoPos = 0x333;  // on the ground without a position
    struct Step {
        const char* why;
        std::chrono::milliseconds advance;
        int cut;                           // trigger_network_push's result
        std::vector<std::uint64_t> batch;  // what the cut queued
    };
    struct Case {
        const char* why;
        long interval;
        long ground_interval;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"5/5: every push is full, at most every 5 s",
         5,
         5,
         {{"4.9 s after start: nothing", 4900ms, 0, {}},
          {"5 s: a full cut with every aircraft", 100ms, 1, {kGround, kAir, kTaxiNoPos}},
          {"4 s later: nothing", 4000ms, 0, {}},
          {"5 s later: full again", 1000ms, 1, {kGround, kAir, kTaxiNoPos}}}},
        {"10/2: ground aircraft with a position go every 2 s, the rest every 10 s",
         10,
         2,
         {{"1.9 s: too early", 1900ms, 0, {}},
          {"2 s: partial cut of the ground aircraft", 100ms, 1, {kGround}},
          {"3.9 s: within the ground interval", 1900ms, 0, {}},
          {"4 s: partial again", 100ms, 1, {kGround}},
          {"10 s: full cut with the rest", 6000ms, 1, {kAir, kTaxiNoPos, kGround}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        FakeClockContext f;
        f.context->change_interval(c.interval, c.ground_interval);
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.why);
            // All three are pushed anew before each advance, so an aircraft missing from a cut was
            // held back, not absent.
            f.context->push_protobuf_payload(payload(kGround, kT, {{1, 2}}, kOnGround));
            f.context->push_protobuf_payload(payload(kAir, kT, {{1, 2}}, 0));
            f.context->push_protobuf_payload(payload(kTaxiNoPos, kT, {}, kOnGround | kNoPosition));
            f.advance(step.advance);
            EXPECT_EQ(f.context->trigger_network_push(), step.cut);
            auto expected = step.batch;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(f.take(), expected);
        }
    }
}

// The triggers come at 2, 3 and 4 s. Had the empty cut at 2 s not restarted the clock, the one at
// 3 s would already send 0x111; instead it leaves at 4 s, and the airborne 0x222 keeps waiting for
// the full cut.
TEST(FeedContext, EmptyPartialCutStillRestartsTheGroundClock) {
    FakeClockContext f;
    f.context->change_interval(10, 2);
    f.context->push_protobuf_payload(payload(0x222, kT, {{1, 2}}, 0));  // airborne only
    f.advance(2s);
    EXPECT_EQ(f.context->trigger_network_push(), 0) << "nothing on the ground";
    f.context->push_protobuf_payload(payload(0x111, kT, {{1, 2}}, kOnGround));
    f.advance(1s);
    EXPECT_EQ(f.context->trigger_network_push(), 0) << "the empty cut restarted the 2 s";
    f.advance(1s);
    EXPECT_EQ(f.context->trigger_network_push(), 1);
    EXPECT_EQ(f.take(), (std::vector<std::uint64_t>{0x111}));
}

TEST(FeedContext, WhileACutIsPendingUpdatesOnlyMerge) {
    FakeClockContext f;
    f.context->push_protobuf_payload(payload(0x111, kT));
    f.advance(5s);
    ASSERT_EQ(f.context->trigger_network_push(), 1);
    EXPECT_TRUE(f.context->is_pending());
    f.context->push_protobuf_payload(payload(0x222, kT));
    // Twice the default interval of 5 s, so the refusal below comes from the pending cut and not
    // from the clock.
    f.advance(10s);
    EXPECT_EQ(f.context->trigger_network_push(), 0) << "the first cut is not taken yet";
    EXPECT_EQ(f.context->queued_batches(), 1u);
}

// Each case starts from the default 5/5, so a rejected call shows as 5 and 5: a bad interval
// discards the valid ground value 3 too. The oversized interval is clamped rather than truncated,
// as the low 32 bits of 1L << 40 would give 0.
TEST(FeedContext, IntervalSetters) {
    struct Case {
        const char* why;
        long interval;
        long ground;
        std::int32_t expected_interval;
        std::int32_t expected_ground;
    };
    const Case cases[] = {
        {"an interval of 0 changes nothing", 0, 3, 5, 5},
        {"a negative interval changes nothing", -1, 3, 5, 5},
        {"ground 0 takes the interval", 10, 0, 10, 10},
        {"both given", 10, 2, 10, 2},
        {"beyond 32 bits is held at the largest value", 1L << 40, 2, 2147483647, 2},
    };
    for (const auto& c : cases) {
        FakeClockContext f;
        f.context->change_interval(c.interval, c.ground);
        EXPECT_EQ(f.context->interval(), c.expected_interval) << c.why;
        EXPECT_EQ(f.context->ground_interval(), c.expected_ground) << c.why;
    }
}

}  // namespace
