// Identity codes from frames, and which report wins the squawk history.

#include <gtest/gtest.h>

#include <test_support/frame_from_hex.h>
#include "libdecode/mode_s.h"

namespace kivo::libdecode {
namespace {

using aircraft_bit::mask;

// The 13-bit identity field C1 A1 C2 A2 C4 A4 X B1 D1 B2 D2 B4 D4 (MSB first) of octal ABCD.
unsigned identity_field(unsigned a, unsigned b, unsigned c, unsigned d) {
    // Moves one bit of an octal digit, chosen by its weight exponent 0 to 2, to the given bit of
    // the field.
    const auto put = [](unsigned digit, unsigned weight, unsigned bit) {
        return ((digit >> weight) & 1u) << bit;
    };
    // Code 7700 puts A at bits 11, 9 and 7 and B at bits 5, 3 and 1, giving 0xAAA, the digits seen
    // in kSquawk7700. Bit 6, the X position, is never set.
    return put(c, 0, 12) | put(a, 0, 11) | put(c, 1, 10) | put(a, 1, 9) | put(c, 2, 8) |
           put(a, 2, 7) | put(b, 0, 5) | put(d, 0, 4) | put(b, 1, 3) | put(d, 1, 2) | put(b, 2, 1) |
           put(d, 2, 0);
}

TEST(SquawkTable, FollowsTheIdentityFieldLayout) {
    std::array<bool, 8192> filled{};
    // 010000 is octal, so the loop covers all 4096 codes from 0000 to 7777.
    for (unsigned code = 0; code < 010000; ++code) {
        const unsigned a = code >> 9 & 7, b = code >> 6 & 7, c = code >> 3 & 7, d = code & 7;
        const unsigned field = identity_field(a, b, c, d);
        // The table holds one octal digit per hex digit, so code 7700 reads as 0x7700, the form
        // the decoder tests below compare against.
        ASSERT_EQ(cModeS::st_squawk_table[field], a << 12 | b << 8 | c << 4 | d)
            << std::oct << code;
        filled[field] = true;
    }
    for (unsigned field = 0; field < 8192; ++field) {
        // The first loop reaches the 4096 fields with X clear. The other 4096 must hold 0, and the
        // helper itself must never have produced one of them.
        if (field & (1u << 6)) {
            EXPECT_FALSE(filled[field]);
            EXPECT_EQ(cModeS::st_squawk_table[field], 0) << "X set: not a code";
        }
    }
}

constexpr std::uint64_t kSquawk = mask(aircraft_bit::squawk);
constexpr std::uint64_t kModeA = mask(aircraft_bit::mode_a_code);
constexpr const char* kSquawk7700 = "28000AAA02E41F";
constexpr const char* kSquawk1200 = "28000808182474";

TEST(DecodeSquawk, FrameVectors) {
    cModeS decoder(nullptr);
    struct Case {
        const char* hex;
        std::int16_t code;
    };
    for (const Case c : {Case{kSquawk7700, 0x7700}, Case{kSquawk1200, 0x1200}}) {
        // A new aircraft for each frame keeps the history empty, so either code counts as a
        // change.
        sAircraft aircraft;
        ASSERT_TRUE(decoder.decode(testing::frame_from_hex(c.hex, 1000), aircraft));
        EXPECT_EQ(aircraft.mode_a_code, c.code);
        // Equality with the whole mask also fails if the reply marks anything besides the two code
        // bits.
        EXPECT_EQ(aircraft.updated, kSquawk | kModeA) << "first code of a new aircraft";
        EXPECT_EQ(aircraft.changed, kSquawk);
        EXPECT_EQ(aircraft.squawk_history.newest()->value, c.code);
        EXPECT_EQ(aircraft.squawk_history.newest()->time, seconds_to_ns(1000));
    }
}

// The reply's own code reaches mode_a_code in each case, while the squawk history takes a
// differing code only once the last ADS-B code is at least 300 s old.
TEST(DecodeSquawk, RecentAdsbIdentityCodeWins) {
    constexpr std::int32_t kEsSecond = 1'700'000'000;
    struct Case {
        std::int32_t after;
        std::uint64_t updated;
        const char* what;
    };
    const Case cases[] = {
        {120, kModeA, "2 min after an ADS-B code: only the reply's own code"},
        {299, kModeA, "299 s after"},
        {300, kModeA | kSquawk, "5 min after: the reply's code is confirmed"},
    };
    cModeS decoder(nullptr);
    for (const auto& c : cases) {
        sAircraft aircraft;
        // The history entry and es_squawk_time together stand for an earlier ADS-B report of 7000;
        // the age in the table is measured from that time.
        aircraft.squawk_history.push(0x7000, seconds_to_ns(kEsSecond));
        aircraft.es_squawk_time = seconds_to_ns(kEsSecond);
        ASSERT_TRUE(
            decoder.decode(testing::frame_from_hex(kSquawk7700, kEsSecond + c.after), aircraft));
        EXPECT_EQ(aircraft.updated, c.updated) << c.what;
        // The history held 7000, so accepting 7700 is also a change. A rejected code leaves this
        // mask empty.
        EXPECT_EQ(aircraft.changed, c.updated & kSquawk) << c.what;
        EXPECT_EQ(aircraft.mode_a_code, 0x7700) << c.what;
        EXPECT_EQ(aircraft.squawk_history.newest()->value, c.updated & kSquawk ? 0x7700 : 0x7000)
            << c.what;
    }

    // The same code as the ADS-B one is counted at once.
    sAircraft aircraft;
    aircraft.squawk_history.push(0x7700, seconds_to_ns(kEsSecond));
    aircraft.es_squawk_time = seconds_to_ns(kEsSecond);
    decoder.decode(testing::frame_from_hex(kSquawk7700, kEsSecond + 5), aircraft);
    EXPECT_EQ(aircraft.updated, kModeA | kSquawk);
    EXPECT_EQ(aircraft.changed, 0u);
    // The report comes 5 s after the first and carries the same code, so it raises the existing
    // sample's count from 1 to 2.
    EXPECT_EQ(aircraft.squawk_history.newest()->count, 2u);
}

TEST(DecodeSquawk, AgedHistoryTakesTheSameCodeAsNew) {
    // Ageing resets `pushes` but leaves the old code in slot 0.
    cModeS decoder(nullptr);
    sAircraft aircraft;
    // Slot 0 still holds 7700, the code about to arrive. Comparing with that slot without looking
    // at `pushes` would report no change.
    aircraft.squawk_history.samples[0] = {.time = seconds_to_ns(1000), .value = 0x7700, .count = 4};
    aircraft.squawk_history.pushes = 0;
    ASSERT_TRUE(decoder.decode(testing::frame_from_hex(kSquawk7700, 2000), aircraft));
    EXPECT_EQ(aircraft.changed, kSquawk);
    EXPECT_EQ(aircraft.squawk_history.pushes, 1u);
    // The count starts again at 1 and does not continue from the old 4.
    EXPECT_EQ(aircraft.squawk_history.newest()->count, 1u);
    EXPECT_EQ(aircraft.squawk_history.newest()->time, seconds_to_ns(2000));
}

TEST(DecodeSquawk, RepeatsWithinTenSecondsShareOneSample) {
    cModeS decoder(nullptr);
    sAircraft aircraft;
    constexpr std::int32_t t = 1'700'000'000;
    // All three reports lie within ten seconds of the first, so they raise one sample's count to
    // 3.
    for (std::int32_t at : {t, t + 3, t + 9}) {
        decoder.decode(testing::frame_from_hex(kSquawk1200, at), aircraft);
    }
    EXPECT_EQ(aircraft.squawk_history.pushes, 1u);
    EXPECT_EQ(aircraft.squawk_history.newest()->count, 3u);
    // The test does not clear `changed` between calls, so the decoder itself must drop the bit
    // that the first report set.
    EXPECT_EQ(aircraft.changed, 0u) << "a repeat changes nothing";
    EXPECT_EQ(aircraft.updated, kSquawk | kModeA);

    // This is only 3 s after the previous report. The window runs from the first report of the
    // sample, so repeats cannot extend it.
    decoder.decode(testing::frame_from_hex(kSquawk1200, t + 12), aircraft);
    EXPECT_EQ(aircraft.squawk_history.pushes, 2u) << "12 s after the sample's first report";
    EXPECT_EQ(aircraft.squawk_history.newest()->count, 1u);
    EXPECT_EQ(aircraft.squawk_history.newest()->time, seconds_to_ns(t + 12));
}

}  // namespace
}  // namespace kivo::libdecode
