// Wind and outside air temperature derived from Comm-B speeds and angles.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "commb_decoding_fixture.h"
#include "commb_frames.h"
#include "libdecode/mode_s.h"

namespace kivo::libdecode {
namespace {

using aircraft_bit::mask;

constexpr std::int32_t kNow = 1'700'000'000;

struct Wind {
    std::uint16_t speed;
    std::uint16_t direction;  // where it comes from
};

using CommBWeather = testing::CommBDecodingFixture;

// The update bit decides, because a speed and direction of 0 in the record would not tell a
// missing wind from a stored one.
std::optional<Wind> wind_of(const sAircraft& aircraft) {
    if ((aircraft.updated & mask(aircraft_bit::wind)) == 0) {
        return std::nullopt;
    }
    return Wind{aircraft.wind_speed, aircraft.wind_direction};
}

// Every input of the wind known, as earlier frames would have left it.
sAircraft flying(std::uint16_t true_track, int ground_speed, int tas, int altitude,
                 std::int16_t vertical_rate, std::int32_t tas_and_track_time) {
    sAircraft aircraft;
    // The wind is computed only from inputs marked valid, so setting the values below without
    // these bits would have no effect.
    aircraft.valid = mask(aircraft_bit::altitude) | mask(aircraft_bit::vertical_rate) |
                     mask(aircraft_bit::ground_speed) | mask(aircraft_bit::tas) |
                     mask(aircraft_bit::true_track);
    aircraft.altitude = altitude;
    aircraft.vertical_rate = vertical_rate;
    aircraft.true_track = true_track;
    // One moment is written in two units: nanoseconds in the histories, seconds in update_time.
    aircraft.ground_speed_history.push(ground_speed, seconds_to_ns(tas_and_track_time));
    aircraft.tas_history.push(tas, seconds_to_ns(tas_and_track_time));
    aircraft.update_time[aircraft_bit::tas] = static_cast<std::uint32_t>(tas_and_track_time);
    aircraft.update_time[aircraft_bit::true_track] = static_cast<std::uint32_t>(tas_and_track_time);
    return aircraft;
}

// The heading is the last input to arrive. The wind is the ground vector (track, ground speed)
// minus the air vector (heading, TAS), and its direction is turned by 180 degrees to tell where it
// comes from.
TEST_F(CommBWeather, WindWhenAHeadingArrives) {
    struct Row {
        std::uint16_t true_track;
        double heading;
        int ground_speed;
        int tas;
        int altitude;
        std::int16_t vertical_rate;
        int age;  // s since TAS and true track
        std::optional<Wind> wind;
        const char* what;
    };
    // The cross wind row: east 420 sin 200 - 450 sin 190 = -65.5, north 420 cos 200 - 450 cos 190
    // = 48.5. That is 82 kt blowing towards 306.5 degrees, so from 126.5, stored as 127. The later
    // rows come in pairs around a limit: wind speed at low altitude, vertical rate, and an age of
    // 14 or 15 s.
    const Row rows[] = {
        {80, 100, 200, 200, 35000, 0, 0, Wind{69, 180},
         "x = 0: air pushed north, so the wind comes from the south"},
        {90, 90, 400, 350, 35000, 0, 0, Wind{50, 270}, "tail wind flying east: from the west"},
        {270, 270, 350, 300, 35000, 0, 0, Wind{50, 90}, "tail wind flying west: from the east"},
        {200, 190, 420, 450, 35000, 0, 0, Wind{82, 127}, "cross wind"},
        {90, 90, 400, 400, 35000, 0, 0, std::nullopt, "no wind is not stored"},
        {90, 90, 455, 400, 5000, 0, 0, Wind{55, 270}, "55 kt at 5000 ft"},
        {90, 90, 456, 400, 4999, 0, 0, std::nullopt, "56 kt below 5000 ft is implausible"},
        {90, 90, 400, 350, 35000, -3499, 0, Wind{50, 270}, "steepest descent for a wind"},
        {90, 90, 400, 350, 35000, 3500, 0, std::nullopt, "climbing too steeply"},
        {90, 90, 400, 350, 35000, 0, 14, Wind{50, 270}, "TAS and track 14 s old"},
        {90, 90, 400, 350, 35000, 0, 15, std::nullopt, "TAS and track too old"},
    };
    for (const Row& r : rows) {
        sAircraft aircraft =
            flying(r.true_track, r.ground_speed, r.tas, r.altitude, r.vertical_rate, kNow - r.age);
        // The IAS repeats the ground speed, which the register's test compares it with; the
        // Mach keeps register 1,7 from reading a heading field as its own.
        decode_as(testing::heading_and_speed(r.heading, r.ground_speed, 800, kNow), aircraft,
                  BDSType::BDS60);
        const auto wind = wind_of(aircraft);
        // Has to be an ASSERT: the checks below read r.wind, which is empty in rows without a
        // wind.
        ASSERT_EQ(wind.has_value(), r.wind.has_value()) << r.what;
        if (wind) {
            EXPECT_EQ(wind->speed, r.wind->speed) << r.what;
            EXPECT_EQ(wind->direction, r.wind->direction) << r.what;
        }
    }
}

TEST_F(CommBWeather, WindNeedsEveryInput) {
    for (const unsigned bit :
         {aircraft_bit::altitude, aircraft_bit::vertical_rate, aircraft_bit::ground_speed,
          aircraft_bit::tas, aircraft_bit::true_track}) {
        sAircraft aircraft = flying(90, 400, 350, 35000, 0, kNow);
        // Only the valid bit is taken away and the value stays in the record. With all five bits
        // set, the same numbers give 50 kt from 270 degrees in the table above.
        aircraft.valid &= ~mask(bit);
        decode_as(testing::heading_and_speed(90, 400, 800, kNow), aircraft, BDSType::BDS60);
        EXPECT_FALSE(wind_of(aircraft)) << "without bit " << bit;
    }
}

// The opposite order of arrival: the heading is in the record and one 5,0 reply brings track,
// ground speed and TAS. A heading may be up to 29 s old, longer than the 14 s allowed for TAS and
// track.
TEST_F(CommBWeather, WindWhenTrackAndSpeedsArrive) {
    struct Row {
        int heading_age;  // s
        bool wind;
        const char* what;
    };
    const Row rows[] = {
        {29, true, "heading 29 s old"},
        {30, false, "heading too old"},
    };
    for (const Row& r : rows) {
        sAircraft aircraft;
        // Track and both speeds are left unmarked, so the wind can only come out if the reply's
        // own values are stored before it is computed.
        aircraft.valid = mask(aircraft_bit::altitude) | mask(aircraft_bit::vertical_rate) |
                         mask(aircraft_bit::heading);
        aircraft.altitude = 35000;
        aircraft.heading = 90;
        aircraft.update_time[aircraft_bit::heading] = kNow - r.heading_age;
        decode_as(testing::track_and_turn(90, 400, 350, kNow), aircraft, BDSType::BDS50);
        const auto wind = wind_of(aircraft);
        ASSERT_EQ(wind.has_value(), r.wind) << r.what;
        if (wind) {
            // Track and heading are both 90 degrees, so the wind is simply 400 - 350 = 50 kt from
            // behind.
            EXPECT_EQ(wind->speed, 50) << r.what;
            EXPECT_EQ(wind->direction, 270) << r.what;
        }
    }
}

// TAS divided by Mach gives the speed of sound, which is 38.96 kt times the square root of the
// temperature in kelvin. The temperature therefore follows from the square of their ratio.
TEST_F(CommBWeather, OutsideAirTemperatureFromTasAndMach) {
    struct Row {
        // Together with the TAS of the reply, two earlier values make the three that are needed,
        // and they have to agree.
        std::initializer_list<std::int32_t> earlier_tas;  // before the reply's TAS
        int tas;                                          // in the reply
        std::initializer_list<std::int32_t> mach;         // x 1000
        int mach_age;                                     // s
        bool on_ground;
        std::optional<std::int32_t> oat;
        const char* what;
    };
    // First row: 404 / 0.698 = 578.8 kt, divided by 38.96 is 14.86, squared 220.7 K, which is -52
    // C. It uses the newest TAS and Mach; the middle values 402 and 700 would give -56. Mach 0 has
    // to be caught because it is the divisor. The last four rows show that -70 and 52 are stored
    // while -71 and 53 are not.
    const Row rows[] = {
        {{402, 400}, 404, {700, 702, 698}, 0, false, -52, "a = 404000 / 38.96 / 698"},
        {{402, 400}, 404, {700, 702, 698}, 0, true, std::nullopt, "not on the ground"},
        {{400}, 404, {700, 702, 698}, 0, false, std::nullopt, "two TAS are no consensus"},
        {{380, 370}, 404, {700, 702, 698}, 0, false, std::nullopt, "TAS disagree"},
        {{404, 404}, 404, {700, 702, 698}, 31, false, std::nullopt, "Mach too old"},
        {{404, 404}, 404, {0, 0, 0}, 0, false, std::nullopt, "Mach 0 gives no temperature"},
        {{222, 222}, 222, {400, 400, 400}, 0, false, -70, "coldest stored"},
        {{224, 224}, 224, {404, 404, 404}, 0, false, std::nullopt, "-71 C is implausible"},
        {{284, 284}, 284, {404, 404, 404}, 0, false, 52, "warmest stored"},
        {{290, 290}, 290, {412, 412, 412}, 0, false, std::nullopt, "53 C is implausible"},
    };
    for (const Row& r : rows) {
        sAircraft aircraft;
        aircraft.on_ground = r.on_ground ? 1 : 0;
        // Pushed before decoding, so that the TAS of the reply becomes the newest entry.
        for (const std::int32_t tas : r.earlier_tas) {
            aircraft.tas_history.push(tas, seconds_to_ns(kNow - 2));
        }
        for (const std::int32_t mach : r.mach) {
            aircraft.mach_history.push(mach, seconds_to_ns(kNow - r.mach_age));
        }
        // No ground speed is sent, so TAS and track are the only values in the reply.
        decode_as(testing::track_and_turn(90, -1, r.tas, kNow), aircraft, BDSType::BDS50);
        const bool stored = (aircraft.updated & mask(aircraft_bit::oat)) != 0;
        ASSERT_EQ(stored, r.oat.has_value()) << r.what;
        if (stored) {
            EXPECT_EQ(aircraft.oat_history.newest()->value, *r.oat) << r.what;
            EXPECT_EQ(aircraft.oat_history.newest()->time, seconds_to_ns(kNow)) << r.what;
        }
    }
}

// The opposite order: three TAS are already there and the 6,0 reply brings the third Mach. The
// numbers are those of the warmest stored row, so the result must again be 52.
TEST_F(CommBWeather, OutsideAirTemperatureWhenTheMachArrives) {
    sAircraft aircraft;
    for (int i = 0; i < 3; ++i) {
        aircraft.tas_history.push(284, seconds_to_ns(kNow - 1));
    }
    aircraft.mach_history.push(404, seconds_to_ns(kNow - 1));
    aircraft.mach_history.push(404, seconds_to_ns(kNow - 1));
    decode_as(testing::heading_and_speed(90, 250, 404, kNow), aircraft, BDSType::BDS60);
    ASSERT_NE(aircraft.updated & mask(aircraft_bit::oat), 0u);
    EXPECT_EQ(aircraft.oat_history.newest()->value, 52);
}

}  // namespace
}  // namespace kivo::libdecode
