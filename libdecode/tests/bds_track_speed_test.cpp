// Registers 5,0 (track and turn report) and 6,0 (heading and speed report).

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "bds_acceptance.h"
#include "libdecode/bds_50.h"
#include "libdecode/bds_60.h"

namespace kivo::libdecode {
namespace {

using testing::accepts;
using testing::expect_acceptance;
using testing::FakeAircraft;
using testing::frame_mb_word;
using testing::mb_word;

// Checks the decoders of registers 5,0 and 6,0 in three ways: exact values from a published reply,
// single fields just inside and just outside their ranges, and agreement with what is already
// known about the aircraft. The range tables go through expect_acceptance() without an aircraft.
// The comparison tests fill a new FakeAircraft for each row and look only at the result of
// accepts(). A known value that is missing does not count against a reply, but the field ranges
// still apply.
constexpr const char* kPublished50 = "A000139381951536E024D4CCF6B5";
constexpr const char* kPublished60 = "A00004128F39F91A7E27C46ADC21";

TEST(BDS50, PublishedReply) {
    BDS50 decoder;
    ASSERT_TRUE(accepts(decoder, frame_mb_word(kPublished50)));
    EXPECT_TRUE(decoder.has_roll() && decoder.has_true_track_angle() &&
                decoder.has_ground_speed() && decoder.has_track_angle_rate() && decoder.has_tas());
    // The raw fields are 12 steps of 45/256 degree for roll, 650 of 90/512 degree for track, 219
    // of 2 kt for ground speed, 4 of 1/32 degree per second for the rate and 212 of 2 kt for
    // airspeed.
    EXPECT_FLOAT_EQ(decoder.get_roll(), 2.109375F);
    EXPECT_FLOAT_EQ(decoder.get_true_track_angle(), 114.2578125F);
    EXPECT_EQ(decoder.get_ground_speed(), 438);
    EXPECT_FLOAT_EQ(decoder.get_track_angle_rate(), 0.125F);
    EXPECT_EQ(decoder.get_tas(), 424);
}

// The limit is 50 kt either way and includes 50 itself: 388 and 488 pass, 387 and 489 are 51 away.
// The empty optional in the last row shows that an unknown speed is not taken for 0, which would
// be 438 kt off.
TEST(BDS50, GroundSpeedAgainstTheKnownOne) {
    struct Row {
        std::optional<int> known_ground_speed;
        bool accepted;
    };
    // The published reply says 438 kt.
    const Row rows[] = {{438, true}, {388, true},  {387, false},
                        {488, true}, {489, false}, {{}, true}};
    BDS50 decoder;
    for (const Row& r : rows) {
        FakeAircraft aircraft;
        aircraft.ground_speed = r.known_ground_speed;
        EXPECT_EQ(accepts(decoder, frame_mb_word(kPublished50), aircraft), r.accepted)
            << "known " << r.known_ground_speed.value_or(-1) << " kt";
    }
}

// Accepted and refused rows often lie one field step apart: roll 256 * 45/256 = 45.0 passes, 257
// steps give 45.18 and fail. Negative fields are two's complement: with the rate's sign bit set,
// 17 means 17 - 512 = -495 steps of 1/32, or -15.47. The two speeds may differ by 120 kt, but 522
// against 400 is refused.
TEST(BDS50, Fields) {
    expect_acceptance<BDS50>({
        {"A0000000000000", true, "roll 45.0"},
        {"0000014EC00000", true, "ground speed 630"},
        {"00000000000513", true, "true airspeed 550"},
        {"00000132000504", true, "400 kt over ground, 520 kt through the air"},
        {"000000002F7800", true, "track angle rate 15.47"},
        {"00000000308800", true, "track angle rate -15.47"},
        {"A0200000000000", false, "roll 45.18"},
        {"DFE00000000000", false, "roll -45.18"},
        {"A0C00000000000", false, "roll 46.05"},
        {"0000014F000000", false, "ground speed 632"},
        {"00000000000514", false, "true airspeed 552"},
        {"00000132000505", false, "speeds 122 kt apart"},
        {"000000002F8000", false, "track angle rate 15.5"},
        {"00000000308000", false, "track angle rate -15.5"},
        {"02900000000000", false, "roll bits without MB 1"},
        {"00000000000000", false, "no status bit"},
    });
}

// Only MB 12 and the sign bit MB 13 are set, so the field is -1024 steps of 90/512 degree, or
// -180. The getter reports the same direction as 180.
TEST(BDS50, TrackWithSignAndZeroMagnitudeIs180) {
    BDS50 decoder;
    ASSERT_TRUE(accepts(decoder, mb_word("00180000000000")));
    EXPECT_TRUE(decoder.has_true_track_angle());
    EXPECT_FLOAT_EQ(decoder.get_true_track_angle(), 180.0F);
    EXPECT_FALSE(decoder.has_roll() || decoder.has_ground_speed() || decoder.has_tas() ||
                 decoder.has_track_angle_rate());
}

TEST(BDS60, PublishedReply) {
    BDS60 decoder;
    ASSERT_TRUE(accepts(decoder, frame_mb_word(kPublished60)));
    EXPECT_TRUE(decoder.has_magnetic_heading() && decoder.has_ias() && decoder.has_mach() &&
                decoder.has_baro_vertical_rate() && decoder.has_inertial_vertical_rate());
    // 243 steps of 90/512 degree.
    EXPECT_FLOAT_EQ(decoder.get_magnetic_heading(), 42.71484375F);
    EXPECT_EQ(decoder.get_ias(), 252);
    // 105 steps of 0.004.
    EXPECT_FLOAT_EQ(decoder.get_mach(), 0.42F);
    // Both rates have the sign bit set and hold 452: (452 - 512) * 32 = -1920 ft/min.
    EXPECT_EQ(decoder.get_baro_vertical_rate(), -1920);
    EXPECT_EQ(decoder.get_inertial_vertical_rate(), -1920);
}

// Both angles are cut to whole degrees before they are compared, and 20 apart still passes. That
// is why 42.7 against 22.0 passes at a true distance of 20.7 while 42.7 against 63.0 fails at
// 20.3. Differences beyond half a circle count the short way round: 359 - 1 = 358 becomes 360 -
// 358 = 2.
TEST(BDS60, HeadingAgainstTheKnownTrack) {
    struct Row {
        const char* mb;
        float track;
        bool accepted;
        const char* what;
    };
    const Row rows[] = {
        {nullptr, 62.9F, true, "published 42.7 against 62.9: 42 and 62 are 20 apart"},
        {nullptr, 63.0F, false, "42 and 63 are 21 apart"},
        {nullptr, 22.0F, true, "20 apart the other way"},
        {nullptr, 21.9F, false, "42 and 21 are 21 apart"},
        {"FFB00000000000", 1.5F, true, "359.1 against 1.5: 2 degrees across north"},
        {"FFB00000000000", 340.0F, true, "359 and 340 are 19 apart"},
        {"FFB00000000000", 21.5F, false, "359 and 21 are 22 apart across north"},
        {"0009F800000000", 180.0F, true, "no heading to compare"},
    };
    BDS60 decoder;
    for (const Row& r : rows) {
        FakeAircraft aircraft;
        aircraft.true_track = r.track;
        // A null mb selects the published reply. It must not reach mb_word(), whose string_view
        // cannot be built from a null pointer.
        const std::uint64_t mb = r.mb ? mb_word(r.mb) : frame_mb_word(kPublished60);
        EXPECT_EQ(accepts(decoder, mb, aircraft), r.accepted) << r.what;
    }
}

TEST(BDS60, IndicatedAirspeedAgainstTheKnownGroundSpeed) {
    // 300 kt over ground: at 10000 ft the margin is 10000 / 50 = 200 kt, plus 1% of the
    // vertical speed; with no known altitude the ground speed is not compared.
    struct Row {
        const char* mb;
        std::optional<int> altitude;  // known pressure altitude, ft
        // A descent widens the margin too: 1% of 1500 adds 15 to the 200, so 300 - 85 = 215 still
        // fits and 216 does not.
        int vertical_speed;
        bool accepted;
        const char* what;
    };
    const Row rows[] = {
        {"0008C800000000", 10000, 0, true, "100 kt: 200 apart"},
        {"0008C600000000", 10000, 0, false, "99 kt: 201 apart"},
        {"0008AA00000000", 10000, -1500, true, "85 kt: 215 apart while descending at 1500 ft/min"},
        {"0008A800000000", 10000, -1500, false, "84 kt: 216 apart"},
        {"0000013E400000", 10000, 0, true, "no IAS to compare, only Mach"},
        {"0008C600000000", 0, 0, false, "a known altitude of 0 leaves no margin"},
        {"0008C600000000", {}, 0, true, "99 kt with no known altitude"},
        {"000C4A00000000", {}, 0, true, "549 kt with no known altitude"},
        {"000C4C00000000", {}, 0, false, "550 kt: the range still holds"},
        {"00080000000000", {}, 0, false, "0 kt: the range still holds"},
    };
    BDS60 decoder;
    for (const Row& r : rows) {
        FakeAircraft aircraft;
        aircraft.ground_speed = 300;
        // Copying the optional keeps an unknown altitude apart from a known 0: the first skips the
        // comparison, the second gives a margin of 0 / 50 = 0.
        aircraft.pressure_altitude = r.altitude;
        aircraft.vertical_speed = r.vertical_speed;
        EXPECT_EQ(accepts(decoder, mb_word(r.mb), aircraft), r.accepted) << r.what;
    }
}

// IAS 0 is refused but Mach 0 is accepted, so only the airspeed has to be above zero. At the top,
// 249 * 0.004 = 0.996 passes and 250 steps fail; a rate of 250 * 32 = 8000 passes and 251 steps
// fail. In the row without MB 13 the Mach status is set, so the stray IAS bits are what refuse it.
TEST(BDS60, Fields) {
    expect_acceptance<BDS60>({
        {"00080200000000", true, "IAS 1"},
        {"000C4A00000000", true, "IAS 549"},
        {"0000013E400000", true, "Mach 0.996"},
        {"00000100000000", true, "Mach 0"},
        {"0000000027D000", true, "barometric rate 8000"},
        {"00000000383000", true, "barometric rate -8000"},
        {"00000000000706", true, "inertial rate -8000"},
        {"00080000000000", false, "IAS 0"},
        {"000C4C00000000", false, "IAS 550"},
        {"0000013E800000", false, "Mach field 250 (1.0)"},
        {"0000000027D800", false, "barometric rate 8032"},
        {"00000000382800", false, "barometric rate -8032"},
        {"000000000004FB", false, "inertial rate 8032"},
        {"0001F900000000", false, "IAS bits without MB 13"},
        {"00000000000000", false, "no status bit"},
    });
}

}  // namespace
}  // namespace kivo::libdecode
