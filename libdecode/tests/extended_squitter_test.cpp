// Extended squitters of every kind decoded into the record, from published frames on.

#include <gtest/gtest.h>

#include <algorithm>

#include <test_support/frame_from_hex.h>
#include "es_test_support.h"
#include "libdecode/mode_s.h"

namespace kivo::libdecode {
namespace {

using aircraft_bit::mask;
using testing::SquitterBuilder;
// Receive second of the first frame in each test. Later frames use offsets from it, because
// confirmation, expiry and squawk precedence depend on the time between frames.
constexpr std::int32_t kT0 = 1'700'000'000;

// GoogleTest builds a new fixture for each test, so decoder and record start fresh there. Within a
// test both persist across decode() calls. Loops that assign sAircraft{} reset only the record,
// and the decoder carries over from case to case.
class ExtendedSquitter : public ::testing::Test {
protected:
    bool decode(const ModeSMessage& m) { return decoder.decode(m, aircraft); }
    // Builds the message and hands it to the overload above, so hex frames and built frames act on
    // the same decoder and record.
    bool decode(std::string_view hex, std::int32_t t = kT0) {
        return decode(testing::frame_from_hex(hex, t));
    }
    // The masked word converts to bool as nonzero, so a flag in a high bit is not lost by
    // narrowing.
    bool updated(unsigned bit) const { return aircraft.updated & mask(bit); }
    bool changed(unsigned bit) const { return aircraft.changed & mask(bit); }

    // Built with a null guesser, where the decoder fuzzer passes one made by BDSGuesserFactory.
    // Nothing in this fixture therefore relies on register guessing.
    cModeS decoder{nullptr};
    sAircraft aircraft;
};

// The same identification is sent twice, one second apart. The first only fills
// candidate_callsign; the matching second one promotes it to callsign and raises both the updated
// and the changed bit.
TEST_F(ExtendedSquitter, PublishedIdentificationBecomesTheCallsignOnConfirmation) {
    ASSERT_TRUE(decode("8D4840D6202CC371C32CE0576098"));
    EXPECT_EQ(aircraft.category_set, 'A');
    // This is the raw first ME byte: 0x20 >> 3 is type code 4, which is category set A, and the
    // low three bits are category 0.
    EXPECT_EQ(aircraft.identification_byte, 0x20);
    EXPECT_TRUE(updated(aircraft_bit::identification));
    EXPECT_EQ(aircraft.candidate_callsign, "KLM1023");
    EXPECT_EQ(aircraft.callsign, "") << "one identification is not enough";
    EXPECT_FALSE(updated(aircraft_bit::nic)) << "identifications carry no NIC";

    ASSERT_TRUE(decode("8D4840D6202CC371C32CE0576098", kT0 + 1));
    EXPECT_EQ(aircraft.callsign, "KLM1023");
    EXPECT_TRUE(updated(aircraft_bit::callsign));
    EXPECT_TRUE(changed(aircraft_bit::callsign));
}

// The frame holds east-west field 9 with the west bit and north-south field 160 with the south
// bit, so 8 knots west and 159 south. Speed is sqrt(64 + 25281) = 159.2, stored as 159, and track
// is 180 + atan(8/159) = 182.88. Vertical rate field 14 with the down bit gives -(14 - 1) * 64 =
// -832, and difference field 23 gives (23 - 1) * 25 = 550.
TEST_F(ExtendedSquitter, PublishedVelocityOverGround) {
    ASSERT_TRUE(decode("8D485020994409940838175B284F"));
    EXPECT_NEAR(aircraft.track, 182.88, 0.005);
    EXPECT_EQ(aircraft.ground_speed_history.newest()->value, 159);
    EXPECT_EQ(aircraft.vertical_rate, -832);
    EXPECT_EQ(aircraft.vertical_rate_source, 1u) << "GNSS";
    EXPECT_EQ(aircraft.gnss_baro_difference, 550);
    for (unsigned bit : {aircraft_bit::track, aircraft_bit::ground_speed,
                         aircraft_bit::vertical_rate, aircraft_bit::gnss_baro_difference}) {
        EXPECT_TRUE(updated(bit)) << bit;
    }
    EXPECT_EQ(aircraft.accuracy.nacv, 0);
}

// Subtype 3 carries heading and airspeed instead of ground velocity. Heading field 694 gives 694 *
// 360 / 1024 = 243.98, airspeed field 376 gives 375 knots, and rate field 37 with the down bit
// gives -36 * 64 = -2304. The airspeed type bit selects TAS, so IAS must stay untouched. The
// height difference field is 0, which means no information.
TEST_F(ExtendedSquitter, PublishedAirspeedAndHeading) {
    ASSERT_TRUE(decode("8DA05F219B06B6AF189400CBC33F"));
    EXPECT_NEAR(aircraft.heading, 243.98, 0.005);
    EXPECT_EQ(aircraft.tas_history.newest()->value, 375);
    EXPECT_TRUE(updated(aircraft_bit::tas));
    EXPECT_FALSE(updated(aircraft_bit::ias));
    EXPECT_EQ(aircraft.vertical_rate, -2304);
    EXPECT_EQ(aircraft.vertical_rate_source, 2u) << "barometric";
    EXPECT_FALSE(updated(aircraft_bit::gnss_baro_difference));
}

// Component fields hold the speed plus one, since 0 means no information; field 101 is 100 knots.
// Subtype 2 counts in steps of 4 knots, so field 2 is 4 knots. Speed is cut to whole knots, not
// rounded: 4 and 4 give 5.66, stored as 5, and 10 and 10 give 14.14, stored as 14.
TEST_F(ExtendedSquitter, VelocityComponents) {
    const struct {
        unsigned subtype, east_west, west, north_south, south;
        int speed;
        float track;
        const char* what;
    } cases[] = {
        {1, 1, 1, 101, 1, 100, 180, "due south"},
        {1, 101, 1, 1, 0, 100, 270, "due west"},
        {1, 101, 0, 1, 0, 100, 90, "due east"},
        {2, 2, 0, 2, 0, 5, 45, "supersonic: 4 and 4 knots"},
        {1, 11, 0, 11, 1, 14, 135, "south-east"},
        {1, 11, 1, 11, 0, 14, 315, "north-west"},
    };
    for (const auto& c : cases) {
        // A fresh record per case keeps the previous case's speed and track from passing for this
        // one's.
        aircraft = sAircraft{};
        SquitterBuilder b;
        // The builder takes a first and last ME bit, counted from 1 and both included. Bit 14 set
        // means westward and bit 25 set means southward.
        b.type_code(19).set(6, 8, c.subtype).set(14, 14, c.west).set(15, 24, c.east_west);
        b.set(25, 25, c.south).set(26, 35, c.north_south);
        ASSERT_TRUE(decode(b.message(kT0))) << c.what;
        EXPECT_EQ(aircraft.ground_speed_history.newest()->value, c.speed) << c.what;
        EXPECT_NEAR(aircraft.track, c.track, 1e-3) << c.what;
    }
}

// The vertical rate must be stored even when no ground speed can be computed. Field 11 gives (11 -
// 1) * 64 = 640 ft/min, and field 1 is a real rate of 0, unlike field 0, which carries no
// information.
TEST_F(ExtendedSquitter, VerticalRateOfEverySubtype) {
    const struct {
        unsigned subtype, east_west, rate_field;
        bool speed;
        const char* what;
    } cases[] = {
        {1, 0, 11, false, "no east-west component: no speed, still a vertical rate"},
        {0, 5, 11, false, "subtype 0"},
        {5, 5, 11, false, "subtype 5"},
        {1, 5, 1, true, "rate field 1: 0 ft/min"},
    };
    for (const auto& c : cases) {
        aircraft = sAircraft{};
        // 7 is no multiple of 64, so no rate field can produce it. In the last case the expected 0
        // must therefore have been written, not left over.
        aircraft.vertical_rate = 7;
        SquitterBuilder b;
        // The north-south field is 5 in every case, so only the missing east-west field or the
        // subtype can hold back the speed.
        b.type_code(19).set(6, 8, c.subtype).set(15, 24, c.east_west).set(26, 35, 5);
        b.set(38, 46, c.rate_field);
        ASSERT_TRUE(decode(b.message(kT0))) << c.what;
        EXPECT_TRUE(updated(aircraft_bit::vertical_rate)) << c.what;
        EXPECT_EQ(aircraft.vertical_rate, (static_cast<int>(c.rate_field) - 1) * 64) << c.what;
        EXPECT_EQ(updated(aircraft_bit::ground_speed), c.speed) << c.what;
    }
    aircraft = sAircraft{};
    ASSERT_TRUE(decode(SquitterBuilder().type_code(19).set(6, 8, 1).message(kT0)));
    EXPECT_FALSE(updated(aircraft_bit::vertical_rate)) << "rate field 0: no information";
}

// The rows sit on both sides of the points where the step size changes. From 94 on a step is 2
// knots, so 108 gives 70 + 14 * 2 = 98; from 109 on it is 5, so 123 gives 100 + 14 * 5 = 170. Code
// 1 is a known speed of 0, while 0 and the tested codes above 124 give no value.
TEST(GroundSpeed, MovementTable) {
    const struct {
        int movement;
        std::optional<int> knots;
    } cases[] = {
        {0, std::nullopt},
        {1, 0},
        {2, 1},
        {8, 1},
        {9, 1},
        {10, 1},
        {11, 1},
        {12, 2},
        {38, 15},
        {39, 15},
        {93, 69},
        {94, 70},
        {108, 98},
        {109, 100},
        {123, 170},
        {124, 175},
        {125, std::nullopt},
        {127, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cModeS::decode_ground_speed(c.movement), c.knots) << c.movement;
    }
}

TEST_F(ExtendedSquitter, SurfaceMovementAndTrack) {
    SquitterBuilder b;
    b.type_code(6).set(6, 12, 124).set(13, 13, 1).set(14, 20, 64);  // 175 kt, 180 degrees
    // Nonzero starting values make the reset to 0 by a surface position visible as a change; the
    // changed bits below depend on them.
    aircraft.altitude = 3000;
    aircraft.vertical_rate = -500;
    ASSERT_TRUE(decode(b.message(kT0)));
    EXPECT_EQ(aircraft.ground_speed_history.newest()->value, 175);
    EXPECT_FLOAT_EQ(aircraft.track, 180);
    EXPECT_EQ(aircraft.on_ground, 1);
    EXPECT_EQ(aircraft.altitude, 0);
    EXPECT_EQ(aircraft.vertical_rate, 0);
    EXPECT_TRUE(changed(aircraft_bit::altitude));
    EXPECT_TRUE(changed(aircraft_bit::vertical_rate));
    EXPECT_TRUE(updated(aircraft_bit::on_ground));

    // Codes without a speed do not make the frame fail: it is still accepted, and only the ground
    // speed update is left out.
    for (int movement : {0, 125}) {
        aircraft = sAircraft{};
        ASSERT_TRUE(decode(SquitterBuilder().type_code(6).set(6, 12, movement).message(kT0)));
        EXPECT_FALSE(updated(aircraft_bit::ground_speed)) << movement;
    }
}

// The refusal is not free of effects. decode() returns false and drops the position's valid bit,
// yet on_ground is already set to 1, while the movement and track fields are not used.
TEST_F(ExtendedSquitter, EmitterThatMayNotReportSurfacePositions) {
    // Same layout as the byte in the identification test: 0x13 >> 3 is type code 2, and the low
    // three bits are category 3.
    aircraft.identification_byte = 0x13;
    aircraft.valid = mask(aircraft_bit::position);
    SquitterBuilder b;
    b.type_code(6).set(6, 12, 50).set(13, 13, 1).set(14, 20, 64);
    EXPECT_FALSE(decode(b.message(kT0)));
    EXPECT_FALSE(aircraft.valid & mask(aircraft_bit::position));
    EXPECT_EQ(aircraft.on_ground, 1);
    EXPECT_TRUE(aircraft.ground_speed_history.empty());
    EXPECT_EQ(aircraft.track, 0);
}

TEST_F(ExtendedSquitter, Df18ControlField3IsRefusedUntouched) {
    // 100 s is well past the 30 s limit tested below, so a decoder that expired positions before
    // refusing the frame would clear the valid bit here.
    aircraft.position_time.tv_sec = kT0 - 100;
    aircraft.valid = mask(aircraft_bit::position);
    const sAircraft before = aircraft;
    EXPECT_FALSE(decode(SquitterBuilder(0x4840D6, 18, 3).type_code(11).message(kT0)));
    EXPECT_EQ(aircraft.valid, before.valid);
    EXPECT_EQ(aircraft.position_time, before.position_time) << "not even expired";
}

// The limit is inclusive: a position 29 s old survives and one 30 s old is dropped. Expiry clears
// the coordinates, the count of consistent fixes, the CPR state and the position time together, so
// no later fix can build on old halves.
TEST_F(ExtendedSquitter, PositionExpiresAfterThirtySeconds) {
    for (const int age : {29, 30}) {
        aircraft = sAircraft{};
        aircraft.position_time.tv_sec = kT0 - age;
        aircraft.valid = mask(aircraft_bit::position) | mask(aircraft_bit::on_ground);
        aircraft.lat = 50;
        aircraft.lon = 8;
        aircraft.consistent_fixes = 5;
        aircraft.airborne_cpr.state = 2;
        aircraft.surface_cpr.state = 2;
        // A velocity squitter carries no position, so whatever happens to the position fields here
        // comes from expiry alone.
        ASSERT_TRUE(decode(SquitterBuilder().type_code(19).set(6, 8, 1).message(kT0)));
        const bool expired = age >= 30;
        EXPECT_EQ(static_cast<bool>(aircraft.valid & mask(aircraft_bit::position)), !expired);
        EXPECT_EQ(aircraft.lat, expired ? 0 : 50) << age;
        EXPECT_EQ(aircraft.consistent_fixes, expired ? 0u : 5u) << age;
        EXPECT_EQ(aircraft.airborne_cpr.state, expired ? 0u : 2u) << age;
        EXPECT_EQ(aircraft.position_time.tv_sec, expired ? 0 : kT0 - age) << age;
    }
}

// 0xC38 is a 25 ft code: taking out the Q bit (0x10) leaves 1560, and 1560 * 25 - 1000 = 38000 ft.
TEST_F(ExtendedSquitter, AltitudeOnlySquitter) {
    ASSERT_TRUE(decode(SquitterBuilder().set(9, 20, 0xC38).message(kT0)));
    EXPECT_EQ(aircraft.altitude, 38000);
    EXPECT_TRUE(updated(aircraft_bit::altitude));
    EXPECT_TRUE(updated(aircraft_bit::nic)) << "type code 0 has NIC 0";

    aircraft = sAircraft{};
    // One stray bit outside the altitude field discards the altitude, but the frame is still
    // accepted and the NIC still recorded.
    ASSERT_TRUE(decode(SquitterBuilder().set(9, 20, 0xC38).set(40, 40, 1).message(kT0)));
    EXPECT_EQ(aircraft.updated, mask(aircraft_bit::nic)) << "anything else set: ignored";
}

// Type codes 11 and 20 carry the same altitude field, and the type code decides whether it lands
// in altitude or gnss_altitude. The status bits of the first frame are 0, and that still counts as
// an update.
TEST_F(ExtendedSquitter, AirbornePositionAltitudesAndSurveillanceStatus) {
    ASSERT_TRUE(decode("8D40621D58C382D690C8AC2863A7"));
    EXPECT_EQ(aircraft.altitude, 38000);
    EXPECT_EQ(aircraft.nic, 8) << "type code 11, version 0";
    EXPECT_TRUE(updated(aircraft_bit::surveillance_status));

    aircraft = sAircraft{};
    ASSERT_TRUE(
        decode(SquitterBuilder().type_code(20).set(6, 7, 2).set(9, 20, 0xC38).message(kT0)));
    EXPECT_EQ(aircraft.gnss_altitude, 38000);
    EXPECT_TRUE(updated(aircraft_bit::gnss_altitude));
    EXPECT_FALSE(updated(aircraft_bit::altitude));
    EXPECT_EQ(aircraft.surveillance_status, 2);
}

TEST_F(ExtendedSquitter, EmergencyStatusIdentityCode) {
    SquitterBuilder b;
    b.type_code(28).set(6, 8, 1).set(9, 11, 1);
    ASSERT_TRUE(decode(b.message(kT0)));
    EXPECT_TRUE(updated(aircraft_bit::emergency_state));
    EXPECT_FALSE(updated(aircraft_bit::squawk)) << "identity field 0";
    EXPECT_EQ(aircraft.es_squawk_time, 0);

    // The identity field of 7700 in DF5 order (C1 A1 C2 A2 C4 A4 X B1 D1 B2 D2 B4 D4).
    const auto& table = cModeS::st_squawk_table;
    // The table is indexed by the raw 13-bit identity field and holds the code as hex digits, so
    // the position of 0x7700 is the field to send. The assertion below catches a failed search,
    // where find() returns end().
    const std::size_t field =
        static_cast<std::size_t>(std::find(table.begin(), table.end(), 0x7700) - table.begin());
    ASSERT_LT(field, table.size());
    ASSERT_TRUE(decode(b.set(12, 24, field).message(kT0 + 1)));
    EXPECT_EQ(aircraft.squawk_history.newest()->value, 0x7700);
    EXPECT_TRUE(changed(aircraft_bit::squawk));
    EXPECT_EQ(aircraft.es_squawk_time, seconds_to_ns(kT0 + 1));

    // A DF5 reply with another code within 300 s does not override it.
    ASSERT_TRUE(decode("28000808182474", kT0 + 120));
    // The DF5 reply arrives 119 s after the squitter's code. It is accepted as a frame, but the
    // newest squawk stays.
    EXPECT_EQ(aircraft.squawk_history.newest()->value, 0x7700);
}

// Bits 6-7 select the layout, 0 here. The altitude field counts 100 ft steps from -1000, so 360 *
// 100 - 1000 = 35000. Bit 37 marks the angle as a track, so no selected heading may appear.
TEST_F(ExtendedSquitter, TargetStateVersionOneLayout) {
    SquitterBuilder b;
    b.type_code(29).set(6, 7, 0).set(8, 8, 1).set(16, 25, 360);  // 35000 ft
    b.set(26, 27, 1).set(28, 36, 270).set(37, 37, 1);            // track 270
    b.set(52, 52, 0).set(53, 53, 1).set(54, 56, 2);
    ASSERT_TRUE(decode(b.message(kT0)));
    EXPECT_EQ(aircraft.target_altitude, 35000);
    EXPECT_EQ(aircraft.selected_track, 270);
    EXPECT_FALSE(updated(aircraft_bit::selected_heading));
    EXPECT_EQ(aircraft.emergency_state, 2);
    EXPECT_EQ(aircraft.tcas_status, 3);

    aircraft = sAircraft{};
    // The builder keeps its earlier fields, so this frame differs from the accepted one only in
    // bit 11. decode() still returns true although nothing is stored.
    ASSERT_TRUE(decode(b.set(11, 11, 1).message(kT0)));
    EXPECT_EQ(aircraft.updated, 0u) << "ME bit 11 set: ignored whole (no NIC either)";
}

TEST_F(ExtendedSquitter, TargetStateVersionTwoLayout) {
    const struct {
        unsigned autopilot;
        bool modes_stored;
    } cases[] = {{1, true}, {0, false}};
    for (const auto& c : cases) {
        aircraft = sAircraft{};
        SquitterBuilder b;
        // The altitude field is offset by one, (1001 - 1) * 32 = 32000, and bit 9 at 0 assigns it
        // to the MCP rather than the FMS. Pressure is 800 + (267 - 1) * 0.8 = 1012.8, stored as
        // 1012.
        b.type_code(29).set(6, 7, 1).set(9, 9, 0).set(10, 20, 1001);  // MCP 32000 ft
        b.set(21, 29, 267);                                           // 1012 mbar
        b.set(30, 30, 1).set(31, 39, 256);                            // heading 180
        // Bit 48 says whether the mode bits count. With it at 0, bits 49 and 50 are still sent but
        // must not be stored, while bit 53 sets tcas_status in both rounds.
        b.set(48, 48, c.autopilot).set(49, 49, 1).set(50, 50, 1).set(53, 53, 1);
        ASSERT_TRUE(decode(b.message(kT0)));
        EXPECT_EQ(updated(aircraft_bit::autopilot_modes), c.modes_stored);
        if (c.modes_stored) {
            EXPECT_EQ(aircraft.autopilot_modes.adsb.value, (sAutopilotModes{0x25, 0x37}));
        }
        EXPECT_EQ(aircraft.mcp_altitude.latest, 32000);
        EXPECT_EQ(aircraft.baro_setting.latest, 1012);
        EXPECT_EQ(aircraft.selected_heading.latest, 180);
        EXPECT_EQ(aircraft.tcas_status, 1);
        EXPECT_FALSE(updated(aircraft_bit::fms_altitude));
    }
}

// ME bit 11 changes its sense with the version: in version 2 a 1 means operational, in versions 0
// and 1 a 0 does. Bit 27 adds 2 in every case, so version 2 with bit 11 set gives 3 and version 1
// with bit 11 set gives 2.
TEST_F(ExtendedSquitter, OperationalStatusTcasBitByVersion) {
    const struct {
        unsigned version, me11;
        std::uint8_t tcas_operational;
    } cases[] = {{2, 1, 1}, {2, 0, 0}, {1, 1, 0}, {0, 0, 1}};
    for (const auto& c : cases) {
        aircraft = sAircraft{};
        ASSERT_TRUE(decode(SquitterBuilder()
                               .type_code(31)
                               .set(11, 11, c.me11)
                               .set(27, 27, 1)
                               .set(41, 43, c.version)
                               .message(kT0)));
        EXPECT_EQ(aircraft.tcas_status, c.tcas_operational | 2) << "version " << c.version;
        EXPECT_EQ(aircraft.accuracy.version, c.version);
    }
}

}  // namespace
}  // namespace kivo::libdecode
