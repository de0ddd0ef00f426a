// Altitude codes and when a reported altitude is believed into the record.

#include <gtest/gtest.h>

#include <map>

#include <test_support/frame_from_hex.h>
#include "libdecode/mode_s.h"

namespace kivo::libdecode {
namespace {

using aircraft_bit::mask;

// Gillham (Mode C) decoding written from the pulse definitions, independently of the table:
// the 500-ft count is the Gray code D2 D4 A1 A2 A4 B1 B2 B4 (D1 never set), the 100-ft count
// the Gray code C1 C2 C4 with 1-4 and 7 valid, reversed when the 500-ft count is odd.
// `index` holds C1 A1 C2 A2 C4 A4 B1 B2 D2 B4 D4, most significant first. Returns false for
// an illegal code.
bool gray_decode(unsigned index, int& altitude) {
    // Bit 10 of the index is the first pulse listed above, C1, and bit 0 is the last, D4.
    const auto pulse = [index](unsigned bit) { return (index >> bit) & 1u; };
    const unsigned c1 = pulse(10), a1 = pulse(9), c2 = pulse(8), a2 = pulse(7), c4 = pulse(6),
                   a4 = pulse(5), b1 = pulse(4), b2 = pulse(3), d2 = pulse(2), b4 = pulse(1),
                   d4 = pulse(0);
    const unsigned gray_500[] = {d2, d4, a1, a2, a4, b1, b2, b4};
    // Each binary digit is the XOR of all Gray digits from the top down to its own place, so
    // `previous` carries the last digit found. With only B2 and B4 set, the digits end in 1, 0 and
    // the count is 2.
    unsigned five_hundreds = 0;
    unsigned previous = 0;
    for (unsigned g : gray_500) {
        previous ^= g;
        five_hundreds = five_hundreds << 1 | previous;
    }
    const unsigned gray_100[] = {c1, c2, c4};
    unsigned hundreds = 0;
    // The running XOR restarts here; otherwise the last 500-ft digit would leak into the 100-ft
    // count. C2 alone gives 0, 1, 1, which is 3.
    previous = 0;
    for (unsigned g : gray_100) {
        previous ^= g;
        hundreds = hundreds << 1 | previous;
    }
    // The valid counts 1, 2, 3, 4 and 7 come from C4, C2+C4, C2, C1+C2 and C1. An illegal code
    // leaves `altitude` untouched.
    if (hundreds == 0 || hundreds == 5 || hundreds == 6) {
        return false;
    }
    // Count 7 is the fifth 100-ft step. The renaming has to follow the check above, which rejects
    // a raw 5.
    if (hundreds == 7) {
        hundreds = 5;
    }
    // Mirroring keeps neighbouring altitudes one pulse apart: 200 ft is band 2 with step 5 (C1),
    // and 300 ft is band 3, where the same C1 becomes 6 - 5 = 1.
    if (five_hundreds & 1) {
        hundreds = 6 - hundreds;
    }
    // B2, B4 and C2 give 2 * 500 + 3 * 100 - 1300 = 0 ft. The cast comes before the subtraction
    // because the lowest code gives 100 - 1300 = -1200, which unsigned arithmetic could not hold.
    // Negative results still count as legal here; the caller sorts them out.
    altitude = static_cast<int>(five_hundreds * 500 + hundreds * 100) - 1300;
    return true;
}

// Runs all 2048 pulse combinations and holds the table and both field widths against one expected
// value, so a wrong table entry and a wrong bit shuffle both show up with their index.
TEST(AltitudeTable, MatchesGrayDecodingOverEveryCode) {
    std::map<int, int> seen;  // altitude -> codes
    int negatives = 0;
    for (unsigned index = 0; index < 2048; ++index) {
        int expected = 0;
        const bool legal = gray_decode(index, expected);
        const bool in_table = legal && expected >= 0;
        negatives += legal && expected < 0;

        // The same index reached through the 13-bit AC field (M and Q clear) ...
        const unsigned ac13 = (index & 0x7E0) << 2 | (index & 0x10) << 1 | (index & 0xF);
        // The 13-bit field is right-aligned in its two bytes, with M at bit 6 and Q at bit 4. The
        // shifts above open those two gaps: six pulses move up by two, B1 by one, and the low four
        // stay. C1 alone, index 0x400, becomes 0x1000 and the bytes 10 00.
        const unsigned char p13[] = {static_cast<unsigned char>(ac13 >> 8),
                                     static_cast<unsigned char>(ac13)};
        // ... and through the 12-bit ADS-B field (Q clear).
        const unsigned ac12 = (index & 0x7F0) << 1 | (index & 0xF);
        // The 12-bit field has no M bit, so only the gap for Q is opened, and it is left-aligned:
        // the low four bits of the second byte are padding. C1 alone becomes 0x800 and the bytes
        // 80 00.
        const unsigned char p12[] = {static_cast<unsigned char>(ac12 >> 4),
                                     static_cast<unsigned char>(ac12 << 4)};

        const std::int32_t want = in_table ? expected : kInvalidAltitude;
        ASSERT_EQ(cModeS::st_altitude_table[index], want) << "index " << index;
        ASSERT_EQ(cModeS::decode_altitude(13, p13), want) << "index " << index;
        ASSERT_EQ(cModeS::decode_altitude(12, p12), want) << "index " << index;
        if (in_table) {
            ++seen[expected];
        }
    }
    // There are 256 bands of 5 steps, so 1280 legal codes; taking off the 12 negative ones leaves
    // the 1268 altitudes expected next.
    EXPECT_EQ(negatives, 12) << "-1200 to -100 ft exist in Mode C but stay invalid";
    EXPECT_EQ(seen.size(), 1268u);
    // The size is checked before this loop because `seen[altitude]` inserts a missing key. 126700
    // / 100 + 1 is 1268, so together the two checks leave no gap, no duplicate and no altitude
    // outside the range.
    for (int altitude = 0; altitude <= 126'700; altitude += 100) {
        EXPECT_EQ(seen[altitude], 1) << altitude << " ft";
    }
}

TEST(DecodeAltitude, QAndMBits) {
    struct Case {
        unsigned char bits;
        unsigned char p[2];
        std::int32_t feet;
        const char* what;
    };
    // With Q set the altitude is 25 * N - 1000, where N is the field with M and Q taken out.
    // 0x1030 leaves 100000 1 0000 = 1040, so 26000 - 1000 = 25000 ft. In C3 82 the field is C38,
    // which gives N = 1560 and 38000 ft; the final 2 lies outside the field.
    const Case cases[] = {
        {13, {0x10, 0x30}, 25'000, "AC field, Q = 1, N = 1040 (DF4 2000103029DFE1)"},
        {13, {0x00, 0x10}, -1000, "AC field, Q = 1, N = 0"},
        {13, {0x1F, 0xBF}, 25 * 2047 - 1000, "AC field, Q = 1, all other bits set"},
        {13, {0x10, 0x40}, kInvalidAltitude, "AC field, M = 1: metric altitude"},
        {12, {0xC3, 0x82}, 38'000, "ADS-B field of 8D40621D58C382D690C8AC2863A7"},
        {12, {0x01, 0x00}, -1000, "ADS-B field, Q = 1, N = 0"},
        {14, {0x10, 0x30}, kInvalidAltitude, "unknown field width"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cModeS::decode_altitude(c.bits, c.p), c.feet) << c.what;
    }
}

// Googletest builds a new fixture for each TEST_F, so the reply history starts empty in each test.
// Within a test it lives in `aircraft` and builds up from call to call.
class AltitudeAcceptance : public ::testing::Test {
protected:
    static constexpr std::int64_t kStart = 1'700'000'000;

    // One altitude reply at `now`; returns the bits it set.
    std::uint64_t reply(int feet, std::int64_t now) {
        // Both masks are cleared first so that they show the effect of this call alone; the reply
        // history is left as it is.
        aircraft.updated = 0;
        aircraft.changed = 0;
        decoder.set_aircraft_altitudes(aircraft, feet, false, now);
        return aircraft.updated;
    }

    cModeS decoder{nullptr};
    sAircraft aircraft;
};

constexpr std::uint64_t kAlt = mask(aircraft_bit::altitude);
constexpr std::uint64_t kReply = mask(aircraft_bit::altitude_reply);

TEST_F(AltitudeAcceptance, ThirdAgreeingReplyIsAccepted) {
    EXPECT_EQ(reply(35'000, kStart), kReply) << "first reply";
    EXPECT_EQ(reply(35'100, kStart + 1), kReply) << "second reply";
    EXPECT_EQ(reply(35'200, kStart + 2), kReply | kAlt) << "third within 15 s and 2000 ft";
    EXPECT_EQ(aircraft.altitude, 35'200);
    EXPECT_EQ(aircraft.changed, kAlt);
    EXPECT_EQ(reply(35'200, kStart + 3), kReply | kAlt);
    EXPECT_EQ(aircraft.changed, 0u) << "same altitude: updated, not changed";
}

TEST_F(AltitudeAcceptance, AgreementNeedsCloseAndRecentReplies) {
    struct Case {
        int second_feet;
        std::int64_t second_at;
        bool accepted;
        const char* what;
    };
    // The third reply comes at kStart + 1 and the first is always 2 s older at the same altitude,
    // so the second reply alone decides. In the last two rows it carries an earlier time than the
    // first.
    const Case cases[] = {
        {37'000, kStart + 1, true, "2000 ft apart still agrees"},
        {37'001, kStart + 1, false, "2001 ft apart does not"},
        {35'000, kStart - 14, true, "15 s before the third still agrees"},
        {35'000, kStart - 15, false, "16 s before does not"},
    };
    for (const auto& c : cases) {
        aircraft = sAircraft{};
        reply(35'000, kStart - 1);
        reply(c.second_feet, c.second_at);
        EXPECT_EQ(reply(35'000, kStart + 1) & kAlt, c.accepted ? kAlt : 0) << c.what;
    }
}

TEST_F(AltitudeAcceptance, RepliesYieldToPositionsAndTheSurface) {
    struct Setup {
        std::int32_t position_second;
        bool on_ground;
        std::int64_t ground_age;  // seconds between the last ground update and the last message
        bool accepted;
        const char* what;
    };
    // The third reply comes at `now`. Position age counts from there, but ground age counts from
    // the last message, one second earlier.
    const std::int64_t now = kStart + 2;
    const Setup cases[] = {
        {static_cast<std::int32_t>(now - 9), false, 0, false, "position 9 s old"},
        {static_cast<std::int32_t>(now - 10), false, 0, true, "position 10 s old"},
        {0, true, 20, false, "on the ground"},
        {0, true, 21, true, "ground state expired after 20 s without surface update"},
    };
    for (const auto& c : cases) {
        aircraft = sAircraft{};
        aircraft.position_time.tv_sec = c.position_second;
        aircraft.on_ground = c.on_ground;
        aircraft.last_message_time.tv_sec = static_cast<std::int32_t>(now - 1);
        aircraft.update_time[aircraft_bit::on_ground] =
            static_cast<std::uint32_t>(now - 1 - c.ground_age);
        // In the 10 s row these two replies arrive when the position is only 8 and 9 s old, yet
        // the third is accepted, so replies held back by a fresh position must still enter the
        // history.
        reply(10'000, kStart);
        reply(10'000, kStart + 1);
        EXPECT_EQ(reply(10'000, now) & kAlt, c.accepted ? kAlt : 0) << c.what;
    }
}

TEST_F(AltitudeAcceptance, TrustedAltitudeAndGnssHeight) {
    constexpr std::uint64_t kGnss = mask(aircraft_bit::gnss_altitude);
    struct Case {
        bool difference_valid;
        std::int64_t difference_age;
        std::int16_t difference;
        bool on_ground;
        std::uint64_t updated;
        std::int32_t gnss;
        const char* what;
    };
    const Case cases[] = {
        {false, 0, 300, false, kAlt, 0, "no GNSS-baro difference"},
        {true, 60, 300, false, kAlt | kGnss, 10'300, "difference 60 s old, airborne"},
        {true, 61, 300, false, kAlt, 0, "difference 61 s old, airborne"},
        {true, 120, 300, true, kAlt | kGnss, 10'300, "difference 120 s old, on the ground"},
        {true, 0, -10'001, false, kAlt, 0, "negative GNSS height is not stored"},
    };
    // The `true` argument marks a trusted altitude: one call is enough and the reply history stays
    // empty. The GNSS height is the altitude plus the difference, 10000 + 300 = 10300; with -10001
    // the sum is -1 and the field keeps its 0.
    for (const auto& c : cases) {
        aircraft = sAircraft{};
        if (c.difference_valid) {
            aircraft.valid |= mask(aircraft_bit::gnss_baro_difference);
        }
        aircraft.update_time[aircraft_bit::gnss_baro_difference] =
            static_cast<std::uint32_t>(kStart - c.difference_age);
        aircraft.gnss_baro_difference = c.difference;
        aircraft.on_ground = c.on_ground;
        aircraft.last_message_time.tv_sec = static_cast<std::int32_t>(kStart);
        // A ground update as recent as the last message keeps the on-ground state from expiring,
        // so the row with a 120 s difference really runs as a ground case.
        aircraft.update_time[aircraft_bit::on_ground] = static_cast<std::uint32_t>(kStart);
        decoder.set_aircraft_altitudes(aircraft, 10'000, true, kStart);
        EXPECT_EQ(aircraft.updated, c.updated) << c.what;
        EXPECT_EQ(aircraft.altitude, 10'000) << c.what;
        // The GNSS height goes from 0 to 10300 in two rows, but its bit is expected in `updated`
        // only.
        EXPECT_EQ(aircraft.changed, kAlt) << c.what;
        EXPECT_EQ(aircraft.gnss_altitude, c.gnss) << c.what;
        EXPECT_TRUE(aircraft.altitude_reply_history.empty()) << c.what;
    }
}

TEST(DecodeAltitudeReplies, FormatsThatCarryAnAltitude) {
    cModeS decoder(BDSGuesserFactory{}.create_bds_guesser());
    struct Case {
        const char* hex;
        bool sets_reply;
        const char* what;
    };
    const Case cases[] = {
        {"02011030F39759", true, "DF0, 25000 ft"},
        {"2000103029DFE1", true, "DF4, 25000 ft"},
        {"20001040000000", false, "DF4 with M = 1: nothing"},
        {"A0001030202CC371C32CE03EE392", true, "DF20, 25000 ft"},
        {"A8000AAA202CC371C32CE0723916", false, "DF21: no altitude"},
        {"80001030000000000000000000C0", false, "DF16: AC field not decoded"},
    };
    for (const auto& c : cases) {
        sAircraft aircraft;
        EXPECT_TRUE(decoder.decode(testing::frame_from_hex(c.hex, 1'700'000'000), aircraft))
            << c.what;
        // The whole mask is compared, so the Comm-B content of the DF20 and DF21 rows may not set
        // a bit either. A single reply is only recorded, never accepted as the altitude.
        EXPECT_EQ(aircraft.updated, c.sets_reply ? kReply : 0) << c.what;
        // `newest()` is dereferenced only where a reply must have been stored; in the other rows
        // the history has no entry to read.
        if (c.sets_reply) {
            EXPECT_EQ(aircraft.altitude_reply_history.newest()->value, 25'000) << c.what;
        }
    }
}

}  // namespace
}  // namespace kivo::libdecode
