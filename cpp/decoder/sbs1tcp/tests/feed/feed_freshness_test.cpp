// Repeatedly measured values reach the feed only when recent samples agree.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "support/feed_record.h"

namespace kivo::decoder::testing {
namespace {

namespace bit = libdecode::aircraft_bit;
using Payload = AC_KIVO_RECEIVER_FRAME_PAYLOAD;
using Field = std::optional<std::int64_t>;

// One voting ring, with its tolerance, window and the field it decides.
struct Ring {
    const char* name;
    // The largest difference from the newest sample that still counts as agreement: with 30 around
    // a newest value of 420, a sample of 450 agrees and 451 does not.
    std::int32_t tolerance;
    // In seconds, since the test turns it into a sample time through ns_ago().
    std::int64_t window;
    std::int32_t base;  // a typical value
    // The value must also be marked as known, so that in the cases below only the vote decides
    // whether it is sent.
    unsigned bit;
    // A plain function pointer is enough because the lambdas in kRings capture nothing.
    void (*push)(sAircraft&, std::int32_t value, std::int64_t time);
    // Gives nullopt for an absent field, so a value that was not sent cannot be mistaken for a
    // zero.
    Field (*read)(const Payload&);
};

// Both temperature rings end in the same payload field, and only the source tells them apart. A
// temperature from the other source reads as absent, so one ring cannot pass on its neighbour's
// value.
Field temperature_from(const Payload& p, proto::EMSDataSrc source) {
    if (!p.ems().has_outside_air_temperature() || p.ems().oat_data_source() != source) {
        return std::nullopt;
    }
    return p.ems().outside_air_temperature();
}

// The cases sit exactly on and one past each limit, so a tolerance or window changed in the
// conversion must change here too. A base may be negative: around -41 with a tolerance of 4, -37
// agrees and -36 does not.
const Ring kRings[] = {
    {"ground speed", 30, 15, 420, bit::ground_speed,
     [](sAircraft& a, std::int32_t v, std::int64_t t) { a.ground_speed_history.push(v, t); },
     [](const Payload& p) -> Field {
         return p.ac().has_ground_speed() ? Field(p.ac().ground_speed()) : std::nullopt;
     }},
    {"indicated airspeed", 5, 15, 250, bit::ias,
     [](sAircraft& a, std::int32_t v, std::int64_t t) { a.ias_history.push(v, t); },
     [](const Payload& p) -> Field {
         return p.ems().has_ias() ? Field(p.ems().ias()) : std::nullopt;
     }},
    {"true airspeed", 5, 15, 460, bit::tas,
     [](sAircraft& a, std::int32_t v, std::int64_t t) { a.tas_history.push(v, t); },
     [](const Payload& p) -> Field {
         return p.ems().has_tas() ? Field(p.ems().tas()) : std::nullopt;
     }},
    {"reported temperature", 4, 45, -41, bit::sat,
     [](sAircraft& a, std::int32_t v, std::int64_t t) { a.sat_history.push(v, t); },
     [](const Payload& p) { return temperature_from(p, proto::REPORTED); }},
    {"calculated temperature", 4, 45, -38, bit::oat,
     [](sAircraft& a, std::int32_t v, std::int64_t t) { a.oat_history.push(v, t); },
     [](const Payload& p) { return temperature_from(p, proto::CALCULATED); }},
};

// A sample's value against the newest one's, and its age against the window.
enum class Value { Same, AtTolerance, PastTolerance };
enum class Age { Fresh, AtWindow, PastWindow };

// The sample list of each case ends with Same, so the newest value is the ring's base. The test
// relies on this when it expects exactly that base.
struct VoteCase {
    const char* what;
    std::vector<std::pair<Value, Age>> samples;  // oldest first; the last one is the newest
    bool sent;
};

// Runs each case against each ring, scaling the symbolic samples to that ring's limits. A failure
// names both the ring and the case.
TEST(FeedVote, RingsSendTheNewestSampleOnlyWhenThreeRecentSamplesAgree) {
    using enum Value;
    using enum Age;
    const VoteCase cases[] = {
        // Two samples are never enough, however well they agree.
        {"two samples", {{Same, Fresh}, {Same, Fresh}}, false},
        {"three agreeing samples", {{Same, Fresh}, {Same, Fresh}, {Same, Fresh}}, true},
        // The tolerance and the window are inclusive.
        {"a sample at the tolerance", {{AtTolerance, Fresh}, {Same, Fresh}, {Same, Fresh}}, true},
        {"a sample past the tolerance",
         {{PastTolerance, Fresh}, {Same, Fresh}, {Same, Fresh}},
         false},
        {"a sample exactly the window old", {{Same, AtWindow}, {Same, Fresh}, {Same, Fresh}}, true},
        {"a sample past the window", {{Same, PastWindow}, {Same, Fresh}, {Same, Fresh}}, false},
        // The newest sample votes like any other (its time can be older after the program's
        // clock stepped back): outside the window it does not count for itself.
        {"the newest sample past the window",
         {{Same, Fresh}, {Same, Fresh}, {Same, PastWindow}},
         false},
        {"three others vote for a stale newest sample",
         {{Same, Fresh}, {Same, Fresh}, {Same, Fresh}, {Same, PastWindow}},
         true},
        // A full ring counts all five slots, the one the counter wrapped to included.
        {"a full ring with three agreeing",
         {{PastTolerance, Fresh},
          {PastTolerance, Fresh},
          {Same, Fresh},
          {Same, Fresh},
          {Same, Fresh}},
         true},
        // Samples the ring has overwritten no longer vote.
        {"agreeing samples overwritten",
         {{Same, Fresh},
          {Same, Fresh},
          {PastTolerance, Fresh},
          {PastTolerance, Fresh},
          {PastTolerance, Fresh},
          {Same, Fresh},
          {Same, Fresh}},
         false},
    };
    for (const Ring& ring : kRings) {
        for (const VoteCase& c : cases) {
            // A new record for each pair keeps samples of an earlier case out of the vote.
            FeedRecord record;
            record.known(ring.bit);
            for (const auto& [value, age] : c.samples) {
                // Past the tolerance means one unit more, the smallest step that must break the
                // agreement.
                const std::int32_t offset = value == Value::Same          ? 0
                                            : value == Value::AtTolerance ? ring.tolerance
                                                                          : ring.tolerance + 1;
                const std::int64_t seconds = age == Age::Fresh      ? 1
                                             : age == Age::AtWindow ? ring.window
                                                                    : ring.window + 1;
                // Push order, not the time, makes a sample the newest. In the overwritten case
                // seven pushes go into five slots, which leaves three values past the tolerance
                // and two that agree, one vote short.
                ring.push(record.aircraft, ring.base + offset, ns_ago(seconds));
            }
            const Field sent = ring.read(convert(record.aircraft));
            // The value must be the newest sample itself, not an average: ground speeds 450, 420
            // and 420 have to give 420, where a mean would be 430.
            EXPECT_EQ(sent, c.sent ? Field(ring.base) : std::nullopt)
                << ring.name << ": " << c.what;
        }
    }
}

// Walks one record through the order of preference: calculated while the reported ring lacks
// votes, reported once it has them, nothing when both rings are empty.
TEST(FeedVote, ReportedTemperatureGivesWayToTheCalculatedOne) {
    FeedRecord record;
    record.known(bit::sat).known(bit::oat);
    for (int i = 0; i < 2; ++i) {  // too few reported samples
        record.aircraft.sat_history.push(-50, ns_ago(1));
    }
    for (int i = 0; i < 3; ++i) {
        record.aircraft.oat_history.push(-44, ns_ago(1));
    }
    auto ems = convert(record.aircraft).ems();
    EXPECT_EQ(ems.outside_air_temperature(), -44);
    EXPECT_EQ(ems.oat_data_source(), proto::CALCULATED);

    record.aircraft.sat_history.push(-50, ns_ago(1));  // now three agree
    ems = convert(record.aircraft).ems();
    EXPECT_EQ(ems.outside_air_temperature(), -50);
    EXPECT_EQ(ems.oat_data_source(), proto::REPORTED);

    // Resetting the push counters empties the rings although both values are still marked as
    // known, so neither source has a vote left.
    record.aircraft.oat_history.pushes = 0;
    record.aircraft.sat_history.pushes = 0;
    ems = convert(record.aircraft).ems();
    EXPECT_FALSE(ems.has_outside_air_temperature());
    // The source must go together with the value.
    EXPECT_FALSE(ems.has_oat_data_source());
}

struct SquawkCase {
    const char* what;
    std::vector<std::pair<std::int16_t, std::int64_t>> samples;  // code and age, oldest first
    // The code keeps its digits as hex digits, so squawk 7700 is 0x7700; nullopt means the field
    // must be absent.
    std::optional<std::uint32_t> sent;
};

std::vector<std::pair<std::int16_t, std::int64_t>> nine(std::int16_t code,
                                                        std::int64_t oldest_age) {
    std::vector<std::pair<std::int16_t, std::int64_t>> samples;
    for (std::int64_t i = 0; i < 9; ++i) {
        // Multiplying before dividing makes the last age exactly 0. For 80 the ages are 80, 70 and
        // so on down to 0; for 121 the first two are 121 and 106.
        samples.emplace_back(code, oldest_age - i * oldest_age / 8);
    }
    return samples;
}

// Takes the samples by value, so the caller's list stays as it was. The index must lie within the
// list; 8 is the newest of nine.
std::vector<std::pair<std::int16_t, std::int64_t>> with(
    std::vector<std::pair<std::int16_t, std::int64_t>> samples, std::size_t index,
    std::int16_t code) {
    samples[index].first = code;
    return samples;
}

TEST(FeedVote, SquawkIsSentOnceNineRecentSamplesHoldIt) {
    auto ten = nine(0x7700, 100);
    // At 110 s this code is still inside the 120 s window, so only being overwritten by the tenth
    // push can keep it from blocking the squawk.
    ten.insert(ten.begin(), {0x1200, 110});
    auto eight = nine(0x7700, 80);
    // Drops the newest sample and leaves eight equal codes aged 80 to 10 s, so only their number
    // falls short.
    eight.pop_back();
    const SquawkCase cases[] = {
        {"nine samples of 7700 within 120 s", nine(0x7700, 80), 0x7700},
        {"the oldest exactly 120 s old", nine(0x7700, 120), 0x7700},
        {"the oldest 121 s old", nine(0x7700, 121), std::nullopt},
        {"one other code among the nine", with(nine(0x7700, 80), 4, 0x7701), std::nullopt},
        {"a new code not yet repeated", with(nine(0x7700, 80), 8, 0x1000), std::nullopt},
        {"eight samples", eight, std::nullopt},
        // Only the nine samples the ring holds count; the overwritten one does not.
        {"an older code overwritten", ten, 0x7700},
    };
    for (const auto& c : cases) {
        FeedRecord record;
        record.known(bit::squawk);
        for (const auto& [code, age] : c.samples) {
            record.aircraft.squawk_history.push(code, ns_ago(age));
        }
        const auto ac = convert(record.aircraft).ac();
        EXPECT_EQ(ac.has_squawk() ? std::optional(ac.squawk()) : std::nullopt, c.sent) << c.what;
    }

    // The samples alone are not enough while the code is not known.
    FeedRecord record;
    // The same samples as in the first case, which did send the code, but without
    // known(bit::squawk).
    for (const auto& [code, age] : nine(0x7700, 80)) {
        record.aircraft.squawk_history.push(code, ns_ago(age));
    }
    EXPECT_FALSE(convert(record.aircraft).ac().has_squawk());
}

}  // namespace
}  // namespace kivo::decoder::testing
