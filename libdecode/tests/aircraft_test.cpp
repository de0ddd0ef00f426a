// The aircraft record's defaults, copies, sample rings and end-of-decode bookkeeping.

#include "libdecode/aircraft.h"

#include <gtest/gtest.h>

#include <utility>

namespace kivo::libdecode {
namespace {

using aircraft_bit::mask;

TEST(Aircraft, NewRecordDefaults) {
    const sAircraft a;
    EXPECT_EQ(a.valid, 0u);
    // CPR frames have format 0 or 1, so a starting value of 2 matches neither an even nor an odd
    // frame.
    EXPECT_EQ(a.surface_cpr.last_format, 2) << "the first CPR frame is never paired";
    EXPECT_EQ(a.airborne_cpr.last_format, 2);
    EXPECT_EQ(a.identification_byte, 0x20);
    EXPECT_EQ(a.source, 1u);
    // Version starts at 0, a real ADS-B version, while the figures start as unset. A record that
    // has heard no status message is thus treated as version 0.
    EXPECT_EQ(a.accuracy.version, 0);
    EXPECT_EQ(a.accuracy.nic, ADSBAccuracy::kUnset);
    EXPECT_EQ(a.accuracy.subtype_code, ADSBAccuracy::kUnset);
    EXPECT_FALSE(a.mcp_altitude.latest.has_value());
    EXPECT_FALSE(a.autopilot_modes.latest.has_value());
    EXPECT_TRUE(a.squawk_history.empty());
    EXPECT_TRUE(a.altitude_reply_history.empty());
    EXPECT_EQ(a.callsign_threshold, 0u);
    EXPECT_FALSE(a.time_reference);
    EXPECT_EQ(a.time_reference_score, 0);
}

TEST(Aircraft, AccuracyConstructors) {
    // The two arguments differ so that swapping them would be noticed.
    const ADSBAccuracy carried(2, 1);
    EXPECT_EQ(carried.version, 2);
    EXPECT_EQ(carried.nic_supplement_a, 1);
    EXPECT_EQ(carried.nacp, ADSBAccuracy::kUnset);
    EXPECT_TRUE(ADSBAccuracy::is_value_set(0));
    EXPECT_FALSE(ADSBAccuracy::is_value_set(255));
}

TEST(SampleRing, NewestSlotFollowsPushes) {
    sSampleRing<std::int16_t, 9> ring;
    EXPECT_EQ(ring.newest(), nullptr);
    // Ten pushes into nine slots wrap the ring once. The value 1 is overwritten by 10, which
    // leaves 2 as the oldest sample, eight places behind the newest.
    for (std::int16_t i = 1; i <= 10; ++i) {
        ring.push(i, i * 1000);
    }
    // The slot is the push count modulo the capacity, taken after counting: 10 % 9 = 1 and 9 % 9 =
    // 0. The very first push therefore also went to slot 1.
    EXPECT_EQ(ring.samples[1].value, 10) << "the 10th push lands in slot 1";
    EXPECT_EQ(ring.samples[0].value, 9) << "slot 0 is first written by the 9th push";
    ASSERT_NE(ring.newest(), nullptr);
    EXPECT_EQ(ring.newest()->value, 10);
    EXPECT_EQ(ring.filled(), 9u);
    EXPECT_EQ(ring.nth_newest(1).value, 9);
    EXPECT_EQ(ring.nth_newest(8).value, 2);

    sSampleRing<std::int32_t, 5> short_ring;
    // Both samples carry time 0, so the fill count cannot depend on a non-zero time to recognise a
    // written slot.
    short_ring.push(7, 0);
    short_ring.push(8, 0);
    EXPECT_EQ(short_ring.filled(), 2u) << "unwritten slots are not samples";
    EXPECT_EQ(short_ring.nth_newest(1).value, 7);
}

TEST(SquawkHistory, AnEmptiedRingHasNoPreviousCode) {
    // The processing thread ages a squawk by resetting `pushes`; slot 0 keeps the old code.
    sAircraft a;
    // A push count of 0 points at slot 0, so the stale code is placed exactly where a lookup
    // without an empty check would find it. It equals the new code, which would then pass as a
    // repeat.
    a.squawk_history.samples[0] = {.time = 0, .value = 0x1200, .count = 5};
    a.squawk_history.pushes = 0;
    update_squawk_history(a, 0x1200, seconds_to_ns(1000));
    EXPECT_EQ(a.changed & mask(aircraft_bit::squawk), mask(aircraft_bit::squawk))
        << "the stale slot must not count as the current code";
    EXPECT_EQ(a.squawk_history.pushes, 1u);
    // A count of 1 shows that a new sample was started; continuing the stale one would have
    // carried on from 5.
    EXPECT_EQ(a.squawk_history.newest()->count, 1u);

    // Code 0000 on a fresh record is a new code too.
    sAircraft fresh;
    update_squawk_history(fresh, 0, seconds_to_ns(1000));
    EXPECT_NE(fresh.changed & mask(aircraft_bit::squawk), 0u);
    EXPECT_EQ(fresh.squawk_history.pushes, 1u);
}

TEST(DecodeBookkeeping, MasksAndTimes) {
    const sTimeval when{1'700'000'123, 456'789};
    struct Case {
        std::uint64_t updated;
        std::uint64_t valid_after, updated_after;
        bool stamps_position;
        const char* what;
    };
    // The candidate call sign is the odd one out: its bit goes into `valid` but is removed from
    // `updated`, and so gets no update time.
    const std::uint64_t candidate = mask(aircraft_bit::candidate_callsign);
    const std::uint64_t position = mask(aircraft_bit::position);
    const std::uint64_t altitude = mask(aircraft_bit::altitude);
    const Case cases[] = {
        {candidate, candidate, 0, false, "candidate callsign: remembered, not reported"},
        {position | altitude, position | altitude, position | altitude, true, "a position"},
        {altitude | candidate, altitude | candidate, altitude, false, "altitude and candidate"},
    };
    for (const auto& c : cases) {
        sAircraft a;
        a.updated = c.updated;
        commit_decode_updates(a, when);
        EXPECT_EQ(a.valid, c.valid_after) << c.what;
        EXPECT_EQ(a.updated, c.updated_after) << c.what;
        EXPECT_EQ(a.last_message_time, when) << c.what;
        // Goes through all 64 bits rather than just the expected ones, so a time stamped on an
        // unrelated field fails too. Update times hold whole seconds; the microseconds survive
        // only in last_message_time and position_time.
        for (unsigned bit = 0; bit < 64; ++bit) {
            const bool stamped = (c.updated_after & mask(bit)) != 0;
            EXPECT_EQ(a.update_time[bit], stamped ? 1'700'000'123u : 0u)
                << c.what << " bit " << bit;
        }
        EXPECT_EQ(a.had_position, c.stamps_position ? 1 : 0) << c.what;
        EXPECT_EQ(a.position_time, c.stamps_position ? when : sTimeval{}) << c.what;
    }
}

TEST(Aircraft, CopiesAndMovesWholeRecords) {
    sAircraft a;
    // Both strings are too long for the usual in-object buffer, so copying and moving them
    // involves heap storage.
    a.callsign = "A LONG CALLSIGN BEYOND THE SHORT STRING BUFFER";
    a.candidate_callsign = "ANOTHER LONG CANDIDATE CALLSIGN TEXT HERE";
    a.altitude = 35000;
    a.time_reference = true;
    a.time_reference_score = 123;

    const sAircraft copy = a;
    EXPECT_EQ(copy.callsign, a.callsign);
    EXPECT_TRUE(copy.time_reference);
    EXPECT_EQ(copy.time_reference_score, 123);

    const sAircraft moved = std::move(a);
    // Compared with the earlier copy, because the source strings have been moved from by now.
    EXPECT_EQ(moved.callsign, copy.callsign);
    EXPECT_EQ(moved.candidate_callsign, copy.candidate_callsign);
    EXPECT_EQ(moved.altitude, 35000);
    EXPECT_TRUE(a.callsign.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(a.candidate_callsign.empty());
    // Moving a plain number just copies it, so only the strings of the source are emptied.
    EXPECT_EQ(a.altitude, 35000) << "other fields of the source stay";
}

}  // namespace
}  // namespace kivo::libdecode
