// What a recognised Comm-B reply writes into the aircraft record.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <test_support/frame_from_hex.h>
#include "commb_decoding_fixture.h"
#include "commb_frames.h"
#include "libdecode/mode_s.h"

namespace kivo::libdecode {
namespace {

using aircraft_bit::mask;
using testing::df21_reply;
using testing::MbField;

constexpr std::int32_t kNow = 1'700'000'000;
// The record keeps the times of its values in nanoseconds, while the frames are built from whole
// seconds.
constexpr std::int64_t kNowNs = seconds_to_ns(kNow);

using CommBDecoding = testing::CommBDecodingFixture;

// Decodes each frame into a fresh record and compares the whole masks, so a field written by
// mistake fails the test as much as a missing one.
TEST_F(CommBDecoding, PublishedRepliesUpdateTheRecord) {
    // The A0 frames are DF20 replies, which carry an altitude beside the MB field. Its bit is
    // masked off below so that the rows name only what the register content sets.
    constexpr std::uint64_t kAltitudeReply = mask(aircraft_bit::altitude_reply);
    struct Row {
        const char* frame;
        BDSType type;
        std::uint64_t updated;
        // Narrower than `updated`: even in an empty record, the 5,0 row expects only the ground
        // speed here and the 6,0 row only the two vertical rates.
        std::uint64_t changed;
        std::function<void(const sAircraft&)> check;
        const char* what;
    };
    const Row rows[] = {
        {"A000029C85E42F313000007047D3", BDSType::BDS40,
         mask(aircraft_bit::mcp_altitude) | mask(aircraft_bit::fms_altitude) |
             mask(aircraft_bit::baro_setting),
         0,
         [](const sAircraft& a) {
             // MB bits 2-13 hold 188 in steps of 16 ft: 188 x 16 = 3008.
             EXPECT_EQ(a.mcp_altitude.commb.value, 3008);
             EXPECT_EQ(a.mcp_altitude.commb.time, kNowNs);
             EXPECT_EQ(a.mcp_altitude.latest, 3008);
             EXPECT_EQ(a.fms_altitude.commb.value, 3008);
             EXPECT_EQ(a.fms_altitude.latest, 3008);
             // The field counts 0.1 mb from 800 mb: 2200 x 0.1 + 800 = 1020.
             EXPECT_EQ(a.baro_setting.commb.value, 1020);
             // Comm-B and ADS-B values are kept as separate pairs of value and time, and a time of
             // 0 shows that nothing was written to this one.
             EXPECT_EQ(a.baro_setting.adsb.time, 0) << "the ADS-B pair stays";
             // The status bits for the modes (MB 48) and for the source (MB 54) are both clear, so
             // `latest` has to stay empty rather than hold zero modes.
             EXPECT_FALSE(a.autopilot_modes.latest) << "no mode bits, no source";
         },
         "selected altitudes 3008 ft, 1020.0 mb"},
        {"A0001838CA3E51F0A8000047A36A", BDSType::BDS40,
         mask(aircraft_bit::mcp_altitude) | mask(aircraft_bit::fms_altitude) |
             mask(aircraft_bit::baro_setting),
         0,
         [](const sAircraft& a) {
             // Field value 2375 x 16 ft = 38000.
             EXPECT_EQ(a.mcp_altitude.latest, 38000);
             EXPECT_EQ(a.fms_altitude.latest, 38000);
             EXPECT_EQ(a.baro_setting.latest, 1013) << "1013.2 mb truncated";
         },
         "selected altitudes 38000 ft, 1013.2 mb"},
        {"A0001692185BD5CF400000DFC696", BDSType::BDS44,
         mask(aircraft_bit::bds_wind) | mask(aircraft_bit::sat), 0,
         [](const sAircraft& a) {
             EXPECT_EQ(a.bds_wind_speed, 22);
             // The direction has steps of 180/256 degrees: 490 x 180 / 256 = 344.53, stored
             // without its fraction.
             EXPECT_EQ(a.bds_wind_direction, 344);
             ASSERT_FALSE(a.sat_history.empty());
             // The 11-bit field holds 1853, which is 1853 - 2048 = -195 in two's complement, and
             // -195 x 0.25 = -48.75. Unlike the wind direction, the temperature is rounded.
             EXPECT_EQ(a.sat_history.newest()->value, -49) << "-48.75 C";
         },
         "reported wind 22 kt from 344 degrees, -48.75 C"},
        {"A000139381951536E024D4CCF6B5", BDSType::BDS50,
         mask(aircraft_bit::true_track) | mask(aircraft_bit::tas) |
             mask(aircraft_bit::ground_speed) | mask(aircraft_bit::roll_angle),
         mask(aircraft_bit::ground_speed),
         [](const sAircraft& a) {
             // 650 steps of 90/512 degrees give 114.26.
             EXPECT_EQ(a.true_track, 114) << "114.26 degrees";
             EXPECT_EQ(a.tas_history.newest()->value, 424);
             EXPECT_EQ(a.tas_history.newest()->time, kNowNs);
             EXPECT_EQ(a.ground_speed_history.newest()->value, 438);
             // 12 steps of 45/256 degrees. The roll angle keeps its fraction, while the track is
             // stored in whole degrees.
             EXPECT_FLOAT_EQ(a.roll_angle, 2.109375F);
             EXPECT_TRUE(a.oat_history.empty()) << "one TAS is no consensus";
         },
         "track and turn"},
        {"A00004128F39F91A7E27C46ADC21", BDSType::BDS60,
         mask(aircraft_bit::heading) | mask(aircraft_bit::ias) | mask(aircraft_bit::mach) |
             mask(aircraft_bit::vertical_rate) | mask(aircraft_bit::inertial_vertical_rate),
         mask(aircraft_bit::vertical_rate) | mask(aircraft_bit::inertial_vertical_rate),
         [](const sAircraft& a) {
             // 243 steps of 90/512 degrees give 42.71, which rounds to 43. The heading is a float
             // but holds a whole number.
             EXPECT_FLOAT_EQ(a.heading, 43.0F) << "42.71 degrees";
             EXPECT_EQ(a.ias_history.newest()->value, 252);
             // Mach numbers are stored times 1000. The register has steps of 0.004, so 105 steps
             // give 420.
             EXPECT_EQ(a.mach_history.newest()->value, 420);
             // The 9-bit field with its sign gives -60 steps of 32 ft/min, which is -1920.
             EXPECT_EQ(a.vertical_rate, -1920);
             EXPECT_EQ(a.inertial_vertical_rate, -1920);
         },
         "heading and speed"},
    };
    for (const Row& r : rows) {
        sAircraft aircraft;
        decode_as(testing::frame_from_hex(r.frame, kNow), aircraft, r.type);
        EXPECT_EQ(aircraft.updated & ~kAltitudeReply, r.updated) << r.what;
        EXPECT_EQ(aircraft.changed, r.changed) << r.what;
        r.check(aircraft);
    }
}

// A reply that fits several registers and one that fits none are counted apart, as a mix and as a
// miss, but both must leave the record untouched. decode still returns true, so its result says
// nothing about recognition.
TEST_F(CommBDecoding, UnrecognisedRepliesLeaveTheRecordAlone) {
    const struct {
        const char* mb;
        const char* what;
    } rows[] = {
        {"B0000000000000", "accepted by 4,0 and 6,0"},
        {"FFFFFFFFFFFFFF", "accepted by no register"},
    };
    for (const auto& r : rows) {
        sAircraft aircraft;
        ASSERT_TRUE(decoder.decode(df21_reply(r.mb, kNow), aircraft)) << r.what;
        // DF21 carries no altitude, so the whole mask can be compared with 0 and no altitude bit
        // has to be masked off.
        EXPECT_EQ(aircraft.updated, 0u) << r.what;
        EXPECT_EQ(aircraft.valid, 0u) << r.what;
    }
    // The guesser outlives the rows, so these totals cover both replies: one mix, one miss and no
    // hit.
    EXPECT_EQ(guesser->mixes(), 1);
    EXPECT_EQ(guesser->misses(), 1);
    EXPECT_EQ(guesser->hits(), 0);
}

// The same scoring as for direct calls of accept_callsign, reached here through the guesser and
// register 2,0.
TEST_F(CommBDecoding, IdentificationConfirmsTheCallsignOverFourReplies) {
    struct Row {
        bool had_position;
        const char* callsign;  // after four replies
        const char* what;
    };
    const Row rows[] = {
        {false, "KLM1017", "Comm-B alone confirms it"},
        {true, "", "an aircraft with ADS-B positions needs an ADS-B identification too"},
    };
    for (const Row& r : rows) {
        sAircraft aircraft;
        aircraft.had_position = r.had_position ? 1 : 0;
        for (int reply = 1; reply <= 4; ++reply) {
            decode_as(testing::frame_from_hex("A000083E202CC371C31DE0AA1CCF", kNow + reply),
                      aircraft, BDSType::BDS20);
            EXPECT_EQ(aircraft.candidate_callsign, "KLM1017") << r.what;
            // Each reply adds one point towards the threshold of 4, so nothing may be accepted
            // after one, two or three. The candidate is known from the first reply on.
            if (reply < 4) {
                EXPECT_EQ(aircraft.callsign, "") << r.what << ", reply " << reply;
            }
        }
        EXPECT_EQ(aircraft.callsign, r.callsign) << r.what;
        // The update bit has to agree with the text: set for the aircraft without positions, clear
        // for the one whose callsign stays empty.
        EXPECT_EQ((aircraft.updated & mask(aircraft_bit::callsign)) != 0, !r.had_position)
            << r.what;
    }
}

TEST_F(CommBDecoding, AutopilotModesInTheRecordsOrder) {
    // MB 48 status, 49 VNAV, 50 altitude hold, 51 approach; 54 source status, 55-56 source.
    struct Row {
        std::initializer_list<MbField> fields;
        // The first value holds the modes: bit 0 VNAV, bit 1 approach, bit 2 altitude hold and
        // bits 3-4 the source. The second tells which parts are known: 0x07 the three modes, 0x08
        // the source. A source of 3 thus reads as 0x18 with 0x08.
        sAutopilotModes modes;
        // The altitude that the source points to, or 0 if no source is given or it is unknown.
        std::uint16_t target_altitude;
        std::uint64_t updated;
        const char* what;
    };
    constexpr auto kModes = mask(aircraft_bit::autopilot_modes);
    constexpr auto kTarget = mask(aircraft_bit::target_altitude);
    constexpr auto kMcp = mask(aircraft_bit::mcp_altitude);
    constexpr auto kFms = mask(aircraft_bit::fms_altitude);
    // The modes bit is expected only with MB 48 set. The target bit is expected whenever MB 54 is
    // set, even for an unknown source with altitude 0. The 13-bit values start with a status bit:
    // 1 000010111100 is 188, so 3008 ft, and 1 010111011100 is 1500, so 24000 ft.
    const Row rows[] = {
        {{{48, 49, 0b11}}, {0x01, 0x07}, 0, kModes, "VNAV"},
        {{{48, 48, 1}, {50, 50, 1}}, {0x04, 0x07}, 0, kModes, "altitude hold goes to bit 2"},
        {{{48, 48, 1}, {51, 51, 1}}, {0x02, 0x07}, 0, kModes, "approach goes to bit 1"},
        {{{48, 51, 0b1111}, {54, 56, 0b101}},
         {0x0F, 0x0F},
         12'000,
         kModes | kTarget,
         "all modes, source aircraft altitude"},
        {{{54, 54, 1}}, {0x00, 0x08}, 0, kTarget, "source unknown: no mode bits known"},
        {{{1, 13, 0b1000010111100}, {54, 56, 0b110}},
         {0x10, 0x08},
         3008,
         kTarget | kMcp,
         "source MCP/FCU: the selected altitude of this reply"},
        {{{14, 26, 0b1010111011100}, {54, 56, 0b111}},
         {0x18, 0x08},
         24'000,
         kTarget | kFms,
         "source FMS"},
    };
    for (const Row& r : rows) {
        sAircraft aircraft;
        // Source 01 refers to the aircraft's own altitude. DF21 brings none, so it has to be in
        // the record and marked valid before the reply is decoded.
        aircraft.altitude = 12'000;
        aircraft.valid = mask(aircraft_bit::altitude);
        decode_as(df21_reply(r.fields, kNow), aircraft, BDSType::BDS40);
        EXPECT_EQ(aircraft.updated, r.updated) << r.what;
        // Has to be an ASSERT, because the next line dereferences the value.
        ASSERT_TRUE(aircraft.autopilot_modes.latest) << r.what;
        EXPECT_EQ(*aircraft.autopilot_modes.latest, r.modes) << r.what;
        EXPECT_EQ(aircraft.autopilot_modes.commb.value, r.modes) << r.what;
        EXPECT_EQ(aircraft.autopilot_modes.commb.time, kNowNs) << r.what;
        EXPECT_EQ(aircraft.commb_target_altitude, r.target_altitude) << r.what;
    }
}

// The stored band runs from 50 kt up to but not including 550 kt. Outside it only the speed is
// dropped and the reply is still recognised as 5,0.
TEST_F(CommBDecoding, GroundSpeedOutsideTheStoredBandIsDropped) {
    struct Row {
        int ground_speed;  // kt, even: the register's steps are 2 kt
        bool stored;
        const char* what;
    };
    const Row rows[] = {
        {48, false, "valid register content, too slow to store"},
        {50, true, "lowest stored"},
        {548, true, "highest the register can carry below 550"},
        {550, false, "too fast to store"},
    };
    for (const Row& r : rows) {
        sAircraft aircraft;
        // A TAS of -1 leaves its status bit clear, so the ground speed is the only speed in the
        // reply.
        decode_as(testing::track_and_turn(90, r.ground_speed, -1, kNow), aircraft, BDSType::BDS50);
        EXPECT_EQ((aircraft.updated & mask(aircraft_bit::ground_speed)) != 0, r.stored) << r.what;
        EXPECT_EQ(aircraft.ground_speed_history.pushes, r.stored ? 1u : 0u) << r.what;
        // The track from the same reply is stored in every row, also when the speed is refused.
        EXPECT_EQ(aircraft.true_track, 90) << r.what;
    }

    // A repeated speed is still a new measurement: it sets `updated` and is pushed into the
    // history, but `changed` stays clear because the value is the same.
    sAircraft aircraft;
    decode_as(testing::track_and_turn(90, 300, -1, kNow), aircraft, BDSType::BDS50);
    EXPECT_NE(aircraft.changed & mask(aircraft_bit::ground_speed), 0u) << "first ground speed";
    decode_as(testing::track_and_turn(90, 300, -1, kNow + 1), aircraft, BDSType::BDS50);
    EXPECT_NE(aircraft.updated & mask(aircraft_bit::ground_speed), 0u);
    EXPECT_EQ(aircraft.changed & mask(aircraft_bit::ground_speed), 0u) << "same speed again";
    EXPECT_EQ(aircraft.ground_speed_history.pushes, 2u);
}

TEST_F(CommBDecoding, VerticalRatesOnlyForAnAircraftWithoutPositions) {
    sAircraft aircraft;
    aircraft.had_position = 1;
    // A value other than 0 and other than the -1920 in the frame, so that overwriting or clearing
    // it would show.
    aircraft.vertical_rate = 640;
    decode_as(testing::frame_from_hex("A00004128F39F91A7E27C46ADC21", kNow), aircraft,
              BDSType::BDS60);
    EXPECT_EQ(aircraft.updated &
                  (mask(aircraft_bit::vertical_rate) | mask(aircraft_bit::inertial_vertical_rate)),
              0u);
    EXPECT_EQ(aircraft.vertical_rate, 640);
    EXPECT_EQ(aircraft.inertial_vertical_rate, 0);
    EXPECT_NE(aircraft.updated & mask(aircraft_bit::heading), 0u) << "the rest still counts";
}

// Replies of one airliner with no known altitude (DF21 carries none). The 6,0 replies are 156 kt
// from its ground speed, which the altitude margin cannot cover without an altitude; refused as
// 6,0, the third would pass for a 5,0 of track 232, 406 kt and roll -40.
TEST_F(CommBDecoding, HeadingAndSpeedWithoutAltitudeIsNotTakenForTrackAndTurn) {
    // The third outcome accepts a hit on 6,0 or a mix, because either keeps the reply from being
    // stored as track and turn.
    enum Outcome { track_and_turn, heading_and_speed, heading_and_speed_or_mix };
    struct Row {
        const char* frame;
        Outcome outcome;
        const char* what;
    };
    const Row rows[] = {
        {"A8001333FFFC8538BFFCEBF5071E", track_and_turn, "5,0: track 281.6, 452 kt, roll -0.18"},
        {"A8001333E3AA5132E0C000839E4E", heading_and_speed,
         "6,0: heading 280.2, IAS 296 kt, Mach 0.812"},
        {"A8001333E39A5132E0C800FA45FF", heading_and_speed_or_mix,
         "6,0: heading 280.0, IAS 296 kt, Mach 0.812"},
    };
    // Shared by all rows on purpose: the ground speed of the first reply is what the later ones
    // are judged against.
    sAircraft aircraft;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        // The guesser's counters run on over all rows, so each row is judged by the difference.
        const auto as_50 = guesser->hits_of(BDSType::BDS50);
        const auto as_60 = guesser->hits_of(BDSType::BDS60);
        const auto mixes = guesser->mixes();
        ASSERT_TRUE(decoder.decode(
            testing::frame_from_hex(r.frame, kNow + static_cast<std::int32_t>(i)), aircraft));
        EXPECT_EQ(guesser->hits_of(BDSType::BDS50) - as_50, r.outcome == track_and_turn ? 1 : 0)
            << r.what;
        const auto new_60 = guesser->hits_of(BDSType::BDS60) - as_60;
        if (r.outcome == heading_and_speed) {
            EXPECT_EQ(new_60, 1) << r.what;
        } else if (r.outcome == heading_and_speed_or_mix) {
            // Exactly one of the two counters must have moved, by one.
            EXPECT_EQ(new_60 + guesser->mixes() - mixes, 1) << r.what;
        }
        // Checked after every row: the first reply's values must survive the other two. A second
        // push would mean that a heading reply had been stored as a ground speed.
        ASSERT_EQ(aircraft.ground_speed_history.pushes, 1u) << r.what;
        EXPECT_EQ(aircraft.ground_speed_history.newest()->value, 452) << r.what;
        EXPECT_EQ(aircraft.true_track, 282) << r.what;
        // One step of 45/256 degrees, negative.
        EXPECT_FLOAT_EQ(aircraft.roll_angle, -0.17578125F) << r.what;
    }
    // The second reply alone is enough for these values. If the third is recognised too they stay
    // the same, since both carry 296 kt and Mach 0.812, and their headings both round to 280.
    ASSERT_FALSE(aircraft.ias_history.empty());
    EXPECT_EQ(aircraft.ias_history.newest()->value, 296);
    EXPECT_EQ(aircraft.mach_history.newest()->value, 812);
    EXPECT_FLOAT_EQ(aircraft.heading, 280.0F) << "280.2 degrees";
}

TEST_F(CommBDecoding, ReportedStaticAirTemperature) {
    struct Row {
        std::uint64_t temperature_field;  // MB 24-34, two's complement, 0.25 C steps
        std::int32_t stored;
        const char* what;
    };
    // Rounding is to the nearest degree with halves going up: -162 x 0.25 = -40.5 becomes -40,
    // while -163 x 0.25 = -40.75 becomes -41. Rounding halves away from zero would fail the first
    // row, and cutting off the fraction the second. In the last row the field is 2047, not 0, so a
    // temperature is present and is stored as 0.
    const Row rows[] = {
        {2048 - 162, -40, "-40.5 C rounds up"},
        {2048 - 163, -41, "-40.75 C"},
        {100, 25, "25 C"},
        {2048 - 1, 0, "-0.25 C is not 0 and rounds to 0"},
    };
    for (const Row& r : rows) {
        sAircraft aircraft;
        // Figure of merit 1, wind 20 kt from 45 degrees.
        decode_as(
            df21_reply(
                {{1, 4, 1}, {5, 5, 1}, {6, 14, 20}, {15, 23, 64}, {24, 34, r.temperature_field}},
                kNow),
            aircraft, BDSType::BDS44);
        EXPECT_EQ(aircraft.updated, mask(aircraft_bit::bds_wind) | mask(aircraft_bit::sat))
            << r.what;
        EXPECT_EQ(aircraft.bds_wind_speed, 20) << r.what;
        // Field value 64 x 180 / 256 = 45.
        EXPECT_EQ(aircraft.bds_wind_direction, 45) << r.what;
        ASSERT_FALSE(aircraft.sat_history.empty()) << r.what;
        EXPECT_EQ(aircraft.sat_history.newest()->value, r.stored) << r.what;
        EXPECT_EQ(aircraft.sat_history.newest()->time, kNowNs) << r.what;
    }
}

}  // namespace
}  // namespace kivo::libdecode
