// UAT state vectors and mode status into the record, and what is refused.

#include "libdecode/uat_decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>

#include <test_support/uat_payload.h>

namespace kivo::libdecode {
namespace {

using testing::latitude_raw_of;
using testing::longitude_raw_of;
using testing::UATPayload;
namespace bit = aircraft_bit;

// The aircraft_bit constants are bit numbers, which also index update_time, so they must go
// through mask() before being tested against a bit mask.
bool has(std::uint64_t mask, unsigned b) {
    return (mask & bit::mask(b)) != 0;
}

// An airborne subsonic state vector without velocity, position or altitude.
UATPayload state_vector(unsigned type = 1) {
    return UATPayload(type).air_ground(0);
}

// A refused message must return false before anything is written, the message time included.
TEST(UATDecoder, RefusesWhatItCannotDecodeAndLeavesTheRecordAlone) {
    struct Case {
        UATMessage message;
        const char* what;
    };
    // The length must fit the type exactly in both directions: type 0 is refused with 34 bytes
    // just as type 1 is refused with 18.
    const Case cases[] = {
        {UATPayload(1).message(1000, UATMessage::MessageDirection::UPLINK), "uplink"},
        {UATMessage(), "empty payload"},
        {UATPayload(0, 34).message(), "type 0 needs 18 bytes"},
        {UATPayload(1, 18).message(), "type 1 needs 34 bytes"},
        {UATPayload(31, 18).message(), "type 31 needs 34 bytes"},
    };
    const UATDecoder decoder;
    for (const auto& c : cases) {
        sAircraft aircraft;
        // A non-zero starting altitude shows that the field was left alone and not reset.
        aircraft.altitude = 123;
        EXPECT_FALSE(decoder.decode(c.message, aircraft)) << c.what;
        // The OR of the three masks is zero only when each of them is zero.
        EXPECT_EQ(aircraft.valid | aircraft.updated | aircraft.changed, 0u) << c.what;
        EXPECT_EQ(aircraft.last_message_time, sTimeval{}) << c.what;
        EXPECT_EQ(aircraft.altitude, 123) << c.what;
    }
}

TEST(UATDecoder, TypesWithoutStateVectorOnlyStampTheMessageTime) {
    const UATDecoder decoder;
    sAircraft aircraft;
    UATPayload payload(11);
    // Both fields hold usable values, NIC 8 and 241 x 25 - 1025 = 5000 ft, so only the message
    // type can keep them out of the record.
    payload.nic(8).altitude_field(241);
    ASSERT_TRUE(decoder.decode(payload.message(4321), aircraft));
    EXPECT_EQ(aircraft.updated, 0u);
    EXPECT_EQ(aircraft.valid, 0u);
    EXPECT_EQ(aircraft.altitude, 0);
    // Decoding still succeeds and stamps the time, which sets these types apart from the refused
    // messages above.
    EXPECT_EQ(aircraft.last_message_time.tv_sec, 4321);
}

TEST(UATDecoder, BasicMessageIsAStateVector) {
    const UATDecoder decoder;
    sAircraft aircraft;
    UATPayload payload(0, UATMessage::kBasicPayloadBytes);
    payload.air_ground(0).nic(5).altitude_field(81);  // 81 x 25 - 1025 = 1000 ft
    ASSERT_TRUE(decoder.decode(payload.message(), aircraft));
    EXPECT_EQ(aircraft.nic, 5);
    EXPECT_EQ(aircraft.altitude, 1000);
    // The test sets no coordinates. The non-zero NIC is what makes the position count as present.
    EXPECT_TRUE(has(aircraft.valid, bit::position));
    // position_df takes the UAT message type: 0 here, 1 and 2 in later tests.
    EXPECT_EQ(aircraft.position_df, 0);
}

// A long message from a real-looking line: type 1 at 40 N 105 W, 5000 ft, 100 kt north and
// 50 kt west, descending 640 ft/min barometric, callsign UAL123.
TEST(UATDecoder, LongMessageFromTextLine) {
    // Bytes 10 and 11 are 0F 18. The upper twelve bits, 0x0F1 = 241, give 241 x 25 - 1025 = 5000
    // ft, and the low four bits give NIC 8. The callsign starts at 0AFA = 2810 = 1 x 1600 + 30 x
    // 40 + 10: a leading digit that is not part of the text, then U and A.
    UATMessage message("-08a1b2c338e38f6aaaaa0f18019619e0b00afa836a18840000000200000000000000");
    // The text carries no time, so it is set by hand. The non-zero microseconds show which fields
    // keep them: last_message_time and position_time do, while the speed history and update_time
    // hold whole seconds.
    message.receive_time = {1700000000, 250000};
    const UATDecoder decoder;
    sAircraft aircraft;
    ASSERT_TRUE(decoder.decode(message, aircraft));

    EXPECT_NEAR(aircraft.lat, 1864135 * 360.0 / 16777216, 1e-9);         // 39.9999976
    // One raw step is 360 / 2^24 degrees. A longitude above 180 degrees has 360 taken off to
    // become a western one.
    EXPECT_NEAR(aircraft.lon, 11883861 * 360.0 / 16777216 - 360, 1e-9);  // -105.0000072
    EXPECT_EQ(aircraft.position_df, 1);
    EXPECT_EQ(aircraft.altitude, 5000);
    EXPECT_EQ(aircraft.nic, 8);
    EXPECT_EQ(aircraft.on_ground, 0);
    // 50 kt west against 100 kt north lies atan(0.5) = 26.565 degrees west of north, and the track
    // is kept in 0 to 360, not as a negative angle.
    EXPECT_NEAR(aircraft.track, 360 - std::atan(0.5) * 180 / M_PI, 1e-3);  // 333.435
    ASSERT_NE(aircraft.ground_speed_history.newest(), nullptr);
    // The root is 111.8, so the speed is truncated and not rounded.
    EXPECT_EQ(aircraft.ground_speed_history.newest()->value, 111);  // sqrt(100^2 + 50^2)
    EXPECT_EQ(aircraft.ground_speed_history.newest()->time, 1700000000LL * 1'000'000'000);
    EXPECT_EQ(aircraft.vertical_rate, -640);
    // Source 2 means barometric and 1 means GNSS, as the VerticalRate cases show; 0 is left when
    // no rate was decoded.
    EXPECT_EQ(aircraft.vertical_rate_source, 2u);
    EXPECT_EQ(aircraft.callsign, "UAL123");
    EXPECT_EQ(aircraft.emergency_state, 0);

    // Bookkeeping: everything decoded is valid and stamped with the receive second.
    for (const unsigned b :
         {bit::altitude, bit::position, bit::track, bit::callsign, bit::vertical_rate,
          bit::on_ground, bit::ground_speed, bit::nic, bit::emergency_state}) {
        EXPECT_TRUE(has(aircraft.updated, b)) << b;
        EXPECT_TRUE(has(aircraft.valid, b)) << b;
        EXPECT_EQ(aircraft.update_time[b], 1700000000u) << b;
    }
    // The identification field holds either a callsign or an identity code. This one is marked as
    // a callsign, so no squawk may be reported.
    EXPECT_FALSE(has(aircraft.updated, bit::squawk));
    EXPECT_EQ(aircraft.last_message_time, message.receive_time);
    EXPECT_EQ(aircraft.position_time, message.receive_time);
    EXPECT_EQ(aircraft.had_position, 1);
}

// Track and speed come from the two signed components together, so both must be available.
TEST(UATDecoder, AirborneVelocity) {
    struct Case {
        unsigned state;  // 0 subsonic, 1 supersonic
        bool south;
        unsigned ns_field;
        bool west;
        unsigned ew_field;
        std::optional<float> track;  // nullopt: no velocity decoded
        std::int32_t speed;
        const char* what;
    };
    // A component field is the speed plus one step: 0 means not available and 1 means zero. Field
    // 101 is 100 kt, and two of them give sqrt(2) x 100 = 141.4, stored as 141. In the supersonic
    // state 251 gives 250 x 4 = 1000 kt.
    const Case cases[] = {
        {0, false, 1, true, 11, 270.0f, 10, "no north/south speed, 10 kt west"},
        {0, false, 1, false, 11, 90.0f, 10, "no north/south speed, 10 kt east"},
        {0, false, 101, false, 101, 45.0f, 141, "north-east"},
        {0, true, 101, false, 1, 180.0f, 100, "due south"},
        {0, true, 101, false, 101, 135.0f, 141, "south-east"},
        {0, true, 101, true, 101, 225.0f, 141, "south-west"},
        {0, false, 101, true, 101, 315.0f, 141, "north-west"},
        {1, false, 101, false, 1, 0.0f, 400, "supersonic: 4 kt per step"},
        {1, false, 1, true, 251, 270.0f, 1000, "supersonic west"},
        {0, false, 0, false, 101, std::nullopt, 0, "north/south not available"},
        {0, false, 101, false, 0, std::nullopt, 0, "east/west not available"},
    };
    const UATDecoder decoder;
    for (const auto& c : cases) {
        UATPayload payload(1);
        payload.air_ground(c.state).south(c.south).north_south(c.ns_field).west(c.west);
        // Vertical rate field 2 is one step of 64 ft/min upward. It is filled in for each case to
        // show that it is also dropped when a velocity component is missing.
        payload.east_west(c.ew_field).vertical_rate(2);
        sAircraft aircraft;
        // Starting from on the ground proves that the 0 checked below was written by the decoder
        // and is not the default.
        aircraft.on_ground = 1;
        ASSERT_TRUE(decoder.decode(payload.message(), aircraft)) << c.what;
        EXPECT_EQ(aircraft.on_ground, 0) << c.what;
        EXPECT_TRUE(has(aircraft.updated, bit::on_ground)) << c.what;
        // With one component missing, track, speed and vertical rate all stay unreported, though
        // the air/ground state above was still taken.
        if (!c.track) {
            EXPECT_FALSE(has(aircraft.updated, bit::track)) << c.what;
            EXPECT_FALSE(has(aircraft.updated, bit::ground_speed)) << c.what;
            EXPECT_FALSE(has(aircraft.updated, bit::vertical_rate)) << c.what;
            continue;
        }
        EXPECT_NEAR(aircraft.track, *c.track, 1e-3) << c.what;
        EXPECT_TRUE(has(aircraft.updated, bit::track)) << c.what;
        ASSERT_NE(aircraft.ground_speed_history.newest(), nullptr) << c.what;
        EXPECT_EQ(aircraft.ground_speed_history.newest()->value, c.speed) << c.what;
        EXPECT_EQ(aircraft.vertical_rate, 64) << c.what;
    }
}

TEST(UATDecoder, TrackAndSpeedChangesAreMarked) {
    const UATDecoder decoder;
    sAircraft aircraft;
    // The aircraft is shared between calls and `changed` is cleared before each decode, so the
    // checks see only what the latest message changed.
    const auto decode = [&](unsigned ew_field) {
        aircraft.changed = 0;
        UATPayload payload(1);
        payload.air_ground(0).north_south(101).east_west(ew_field);
        decoder.decode(payload.message(), aircraft);
    };
    decode(101);  // 45 degrees, 141 kt
    EXPECT_TRUE(has(aircraft.changed, bit::track));
    EXPECT_TRUE(has(aircraft.changed, bit::ground_speed));
    decode(101);  // the same again
    EXPECT_FALSE(has(aircraft.changed, bit::track));
    EXPECT_FALSE(has(aircraft.changed, bit::ground_speed));
    EXPECT_TRUE(has(aircraft.updated, bit::track));
    // An equal speed is still pushed as its own sample, unlike repeated identity codes, which
    // share one within ten seconds.
    EXPECT_EQ(aircraft.ground_speed_history.pushes, 2u);
}

TEST(UATDecoder, VerticalRate) {
    struct Case {
        unsigned field;
        bool down;
        bool barometric;
        std::optional<std::int16_t> rate;
        std::uint32_t source;
        const char* what;
    };
    // The rate is (field - 1) x 64 ft/min, negated when the down flag is set: 11 gives 640. The
    // largest field gives 510 x 64 = 32640, which still fits the signed 16-bit result.
    const Case cases[] = {
        {11, true, true, -640, 2, "descending, barometric"},
        {11, false, false, 640, 1, "climbing, GNSS"},
        {1, false, true, 0, 2, "level"},
        {511, false, false, 32640, 1, "largest field"},
        {0, false, false, std::nullopt, 0, "not available"},
    };
    const UATDecoder decoder;
    for (const auto& c : cases) {
        UATPayload payload(1);
        // Both velocity components must be present here, because the vertical rate is skipped when
        // either is missing.
        payload.air_ground(0).north_south(11).east_west(11);
        payload.vertical_rate(c.field).vertical_rate_down(c.down);
        payload.vertical_rate_barometric(c.barometric);
        sAircraft aircraft;
        ASSERT_TRUE(decoder.decode(payload.message(), aircraft));
        // A level rate and a missing one both leave the value 0; only the updated bit tells them
        // apart.
        EXPECT_EQ(has(aircraft.updated, bit::vertical_rate), c.rate.has_value()) << c.what;
        EXPECT_EQ(aircraft.vertical_rate, c.rate.value_or(0)) << c.what;
        EXPECT_EQ(aircraft.vertical_rate_source, c.source) << c.what;
    }
}

TEST(UATDecoder, SurfaceMovement) {
    struct Case {
        unsigned speed_field;
        // Decides where the angle goes: 1 to the track, 2 (magnetic) and 3 (true) both to the
        // heading, and 0 nowhere.
        unsigned angle_type;
        unsigned angle;
        std::optional<std::int32_t> speed;
        std::optional<float> track;
        std::optional<float> heading;
        const char* what;
    };
    // The speed is the field minus one, so 21 is 20 kt, 1 is stopped and 0 is not available. The
    // angle counts steps of 360 / 512 degrees, so 128 is 90 degrees.
    const Case cases[] = {
        {21, 1, 128, 20, 90.0f, std::nullopt, "20 kt, true track east"},
        {1, 2, 256, 0, std::nullopt, 180.0f, "stopped, magnetic heading south"},
        {0, 3, 511, std::nullopt, std::nullopt, 511 * 360.0f / 512, "no speed, true heading"},
        {5, 0, 100, 4, std::nullopt, std::nullopt, "no angle"},
    };
    const UATDecoder decoder;
    for (const auto& c : cases) {
        UATPayload payload(1);
        // Air/ground state 2 is the surface state, which selects ground speed and angle in place
        // of the airborne components.
        payload.air_ground(2).ground_speed(c.speed_field).angle_type(c.angle_type).angle(c.angle);
        sAircraft aircraft;
        ASSERT_TRUE(decoder.decode(payload.message(), aircraft)) << c.what;
        EXPECT_EQ(aircraft.on_ground, 1) << c.what;
        EXPECT_TRUE(has(aircraft.updated, bit::on_ground)) << c.what;
        EXPECT_EQ(has(aircraft.updated, bit::ground_speed), c.speed.has_value()) << c.what;
        // Without a speed field the new aircraft has no sample to read, so the history is looked
        // at only when a speed is expected.
        if (c.speed) {
            EXPECT_EQ(aircraft.ground_speed_history.newest()->value, *c.speed) << c.what;
        }
        EXPECT_EQ(has(aircraft.updated, bit::track), c.track.has_value()) << c.what;
        // Speed and angle are independent: a missing one leaves its value at the default 0 and
        // does not stop the other from being decoded.
        EXPECT_FLOAT_EQ(aircraft.track, c.track.value_or(0)) << c.what;
        EXPECT_EQ(has(aircraft.updated, bit::heading), c.heading.has_value()) << c.what;
        EXPECT_FLOAT_EQ(aircraft.heading, c.heading.value_or(0)) << c.what;
    }
}

TEST(UATDecoder, ReservedAirGroundStateDecodesNoMovement) {
    const UATDecoder decoder;
    sAircraft aircraft;
    UATPayload payload(1);
    // The velocity fields hold valid 100 kt components, so only the reserved state can keep them
    // out.
    payload.air_ground(3).north_south(101).east_west(101).nic(0).altitude_field(41);
    ASSERT_TRUE(decoder.decode(payload.message(), aircraft));
    EXPECT_FALSE(has(aircraft.updated, bit::on_ground));
    EXPECT_FALSE(has(aircraft.updated, bit::track));
    // Field 41 decodes to 0 ft, the same as the default, so the updated bit is the only evidence
    // that the altitude was taken.
    EXPECT_TRUE(has(aircraft.updated, bit::altitude));
}

TEST(UATDecoder, PositionNeedsANonZeroNic) {
    const UATDecoder decoder;
    sAircraft aircraft;
    UATPayload payload = state_vector(2);
    payload.latitude_raw(latitude_raw_of(-33.9)).longitude_raw(longitude_raw_of(151.2));
    // NIC 0 withholds only the position. The NIC itself, the altitude and the speed from the same
    // message must still be reported.
    payload.nic(0).altitude_field(41).north_south(11).east_west(11);
    ASSERT_TRUE(decoder.decode(payload.message(), aircraft));
    EXPECT_FALSE(has(aircraft.updated, bit::position));
    EXPECT_TRUE(has(aircraft.updated, bit::nic));
    EXPECT_EQ(aircraft.nic, 0);
    EXPECT_TRUE(has(aircraft.updated, bit::altitude));
    EXPECT_TRUE(has(aircraft.updated, bit::ground_speed));
    EXPECT_EQ(aircraft.had_position, 0);

    // Only the NIC differs from the first message, so the position that now appears is due to it
    // alone.
    payload.nic(6);
    ASSERT_TRUE(decoder.decode(payload.message(), aircraft));
    EXPECT_TRUE(has(aircraft.updated, bit::position));
    // The tolerance is one raw step, about 0.00002 degrees, since the helper rounds the coordinate
    // to the field's resolution. The latitude field spans 180 degrees, so -33.9 is sent as 146.1
    // and brought back by subtracting 180.
    EXPECT_NEAR(aircraft.lat, -33.9, 360.0 / 16777216);  // southern: raw above 90 degrees
    EXPECT_NEAR(aircraft.lon, 151.2, 360.0 / 16777216);
    EXPECT_EQ(aircraft.position_df, 2);
}

TEST(UATDecoder, PositionOutsideTheRangeIsDropped) {
    UATDecoder decoder;
    // The range check needs a reference position, and the air/ground state selects which of the
    // two limits applies.
    decoder.has_reference = true;
    decoder.reference_lat = 40.0;
    decoder.reference_lon = -105.0;
    decoder.max_range_airborne_nm = 50;
    decoder.max_range_surface_nm = 10;
    struct Case {
        double lat;
        double lon;
        unsigned air_ground;
        bool kept;
        const char* what;
    };
    // One degree of latitude is 60.1 NM.
    const Case cases[] = {
        {40.5, -105.0, 0, true, "airborne, 30 NM"},
        {41.0, -105.0, 0, false, "airborne, 60 NM"},
        {40.1, -105.0, 2, true, "surface, 6 NM"},
        {40.5, -105.0, 2, false, "surface, 30 NM"},
    };
    for (const auto& c : cases) {
        UATPayload payload(1);
        // The NIC has to be non-zero, or the position would be missing for another reason than its
        // range.
        payload.air_ground(c.air_ground).nic(8);
        payload.latitude_raw(latitude_raw_of(c.lat)).longitude_raw(longitude_raw_of(c.lon));
        sAircraft aircraft;
        // A dropped position does not fail the message; decode() still returns true.
        ASSERT_TRUE(decoder.decode(payload.message(), aircraft)) << c.what;
        EXPECT_EQ(has(aircraft.updated, bit::position), c.kept) << c.what;
        // A rejected latitude must not be written either. Zero can stand for untouched because
        // none of the cases lies on the equator.
        EXPECT_EQ(aircraft.lat != 0, c.kept) << c.what;
    }
}

TEST(UATDecoder, Altitude) {
    struct Case {
        unsigned field;
        bool gnss;
        std::optional<std::int32_t> feet;
        const char* what;
    };
    // The altitude is field x 25 - 1025 ft: 1 gives -1000, 41 gives 0 and 4095 gives 101350. Field
    // 0 means not available, not -1025.
    const Case cases[] = {
        {1, false, -1000, "lowest pressure altitude"}, {41, false, 0, "sea level"},
        {4095, false, 101350, "highest field"},        {241, true, 5000, "GNSS height"},
        {0, false, std::nullopt, "not available"},
    };
    const UATDecoder decoder;
    for (const auto& c : cases) {
        UATPayload payload = state_vector();
        payload.altitude_field(c.field).gnss_altitude(c.gnss);
        sAircraft aircraft;
        // 7 is not a multiple of 25, so no field can decode to it; finding it afterwards proves
        // the value was left alone.
        aircraft.altitude = 7;
        ASSERT_TRUE(decoder.decode(payload.message(), aircraft)) << c.what;
        const unsigned b = c.gnss ? bit::gnss_altitude : bit::altitude;
        EXPECT_EQ(has(aircraft.updated, b), c.feet.has_value()) << c.what;
        // A GNSS height goes to its own field and must not mark the pressure altitude as changed.
        EXPECT_EQ(has(aircraft.changed, bit::altitude), c.feet.has_value() && !c.gnss) << c.what;
        EXPECT_EQ(c.gnss ? aircraft.gnss_altitude : aircraft.altitude, c.feet.value_or(7))
            << c.what;
    }
}

TEST(UATDecoder, Callsign) {
    struct Case {
        std::string characters;
        std::string callsign;
        const char* what;
    };
    // The text is cut at the first space, wherever it stands, so characters after an inner space
    // are lost.
    const Case cases[] = {
        {"N123AB  ", "N123AB", "trailing spaces"},
        {"ABC DEFG", "ABC", "ends at the first space"},
        {"UAL12345", "UAL12345", "all eight characters"},
        {"        ", "", "blank: empty, still reported"},
    };
    const UATDecoder decoder;
    for (const auto& c : cases) {
        UATPayload payload(3);
        payload.callsign_text(c.characters).callsign_id(true).emergency_state(5);
        sAircraft aircraft;
        // An old callsign is needed for the blank case: it shows that an empty one replaces it and
        // is not ignored.
        aircraft.callsign = "OLD";
        ASSERT_TRUE(decoder.decode(payload.message(), aircraft)) << c.what;
        EXPECT_EQ(aircraft.callsign, c.callsign) << c.what;
        EXPECT_TRUE(has(aircraft.updated, bit::callsign)) << c.what;
        EXPECT_FALSE(has(aircraft.updated, bit::squawk)) << c.what;
        EXPECT_EQ(aircraft.emergency_state, 5) << c.what;
        EXPECT_TRUE(has(aircraft.updated, bit::emergency_state)) << c.what;
    }
}

TEST(UATDecoder, ModeStatusOnlyInTypesOneAndThree) {
    const UATDecoder decoder;
    // The payloads carry a valid callsign and emergency state, so only the type can keep them out.
    // The message is still accepted.
    for (const unsigned type : {2u, 4u, 10u}) {
        UATPayload payload(type);
        payload.callsign_text("UAL123  ").callsign_id(true).emergency_state(1);
        sAircraft aircraft;
        ASSERT_TRUE(decoder.decode(payload.message(), aircraft)) << type;
        EXPECT_TRUE(aircraft.callsign.empty()) << type;
        EXPECT_FALSE(has(aircraft.updated, bit::emergency_state)) << type;
    }
}

TEST(UATDecoder, IdentityCodeRepeatsWithinTenSecondsAreCounted) {
    const UATDecoder decoder;
    // With callsign_id false the same eight characters are read as an identity code: four digits
    // padded with spaces.
    const auto squawk = [](std::string characters) {
        UATPayload payload(1);
        payload.callsign_text(characters).callsign_id(false);
        return payload;
    };

    sAircraft aircraft;
    ASSERT_TRUE(decoder.decode(squawk("7700    ").message(1000), aircraft));
    EXPECT_TRUE(has(aircraft.changed, bit::squawk));
    // 5 s after the first report, the same code raises the sample's count and adds no new sample.
    ASSERT_TRUE(decoder.decode(squawk("7700    ").message(1005), aircraft));
    EXPECT_EQ(aircraft.squawk_history.pushes, 1u);
    EXPECT_EQ(aircraft.squawk_history.newest()->value, 0x7700);
    EXPECT_EQ(aircraft.squawk_history.newest()->count, 2u);

    sAircraft later;
    decoder.decode(squawk("7700    ").message(1000), later);
    later.changed = 0;
    // 12 s is past the window, so the same code starts a second sample. `changed` follows the code
    // and not the sample, which is why it stays clear below.
    decoder.decode(squawk("7700    ").message(1012), later);
    EXPECT_EQ(later.squawk_history.pushes, 2u);
    EXPECT_EQ(later.squawk_history.newest()->count, 1u);
    EXPECT_FALSE(has(later.changed, bit::squawk));  // the same code again
    EXPECT_TRUE(has(later.updated, bit::squawk));

    sAircraft other;
    decoder.decode(squawk("1200    ").message(1000), other);
    other.changed = 0;
    // A different code is taken at once, although only 1 s has passed.
    decoder.decode(squawk("7600    ").message(1001), other);
    EXPECT_EQ(other.squawk_history.newest()->value, 0x7600);
    EXPECT_TRUE(has(other.changed, bit::squawk));

    sAircraft letters;
    // A letter makes the text no valid code, so nothing is pushed and the squawk is not reported.
    decoder.decode(squawk("12A4    ").message(1000), letters);
    EXPECT_FALSE(has(letters.updated, bit::squawk));
    EXPECT_TRUE(letters.squawk_history.empty());
}

TEST(UATDecoder, Base40Characters) {
    struct Case {
        std::array<std::uint16_t, 3> words;
        std::optional<std::string> characters;
        const char* what;
    };
    using namespace std::string_literals;
    // A word holds three base-40 digits, d0 x 1600 + d1 x 40 + d2. The first digit of the first
    // word is skipped, so nine digits give eight characters. 63999 is 39, 39, 39; 64000 would need
    // a leading digit of 40. The s suffix keeps the embedded zero character, where a plain C
    // string would end.
    const Case cases[] = {
        {{0, 0, 0}, "00000000", "all zero digits"},
        {{1 * 1600 + 10 * 40 + 11, 12 * 1600 + 35 * 40 + 36, 37 * 1600 + 38 * 40 + 39},
         "ABCZ \0@@"s,
         "letters, space, code 0 and at signs"},
        {{63999, 63999, 63999}, "@@@@@@@@", "largest three-digit word"},
        {{64000, 0, 0}, std::nullopt, "first word 64000: a digit of 40"},
        {{0, 0, 65535}, std::nullopt, "last word 65535"},
        {{0, 64000, 0}, std::nullopt, "middle word 64000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UATDecoder::callsign_characters(c.words), c.characters) << c.what;
    }
}

TEST(UATDecoder, CallsignWordOutsideBase40LeavesTheFieldUndecoded) {
    const UATDecoder decoder;
    // The flag selects callsign or identity code, and a word out of range must leave both readings
    // undecoded.
    for (const bool callsign_id : {true, false}) {
        UATPayload payload(1);
        payload.callsign_words(0, 65535, 64000).callsign_id(callsign_id).emergency_state(2);
        sAircraft aircraft;
        aircraft.callsign = "KEEP";
        ASSERT_TRUE(decoder.decode(payload.message(), aircraft));
        EXPECT_EQ(aircraft.callsign, "KEEP");
        EXPECT_FALSE(has(aircraft.updated, bit::callsign));
        EXPECT_FALSE(has(aircraft.updated, bit::squawk));
        EXPECT_EQ(aircraft.emergency_state, 2);  // the rest of the mode status still counts
    }
}

}  // namespace
}  // namespace kivo::libdecode
