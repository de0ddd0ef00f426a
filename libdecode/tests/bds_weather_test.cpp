// Registers 4,4 (meteorological routine report) and 4,5 (meteorological hazard report).

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "bds_acceptance.h"
#include "libdecode/bds_44.h"
#include "libdecode/bds_45.h"

namespace kivo::libdecode {
namespace {

using testing::accepts;
using testing::expect_acceptance;
using testing::FakeAircraft;
using testing::frame_mb_word;
using testing::mb_word;

// Covers the two weather registers, through their static plausibility checks and through whole
// replies. The helper here gives an aircraft a known pressure altitude, which decides how much
// wind and what pressure or temperature is believable. The large tables set the altitude row by
// row and leave it unknown where the fixed field ranges should stand alone; register 4,5 is also
// given an altitude that can be read but is not known. One decoder serves all rows of a table,
// cleared by accepts() before each, and its getters are read only after an accepted reply.
FakeAircraft at_altitude(int feet) {
    FakeAircraft aircraft;
    aircraft.pressure_altitude = feet;
    return aircraft;
}

// The highest believable wind rises with altitude in steps, and each band is probed at its last
// allowed speed and one knot above: 55 kt at 4999 ft, 80 at 9999, 120 at 19999, 200 at 29999 and
// 220 at 30000. 56 kt fails at 4999 ft and passes at 5000, so that boundary belongs to the upper
// band. An altitude below zero falls into the lowest band.
TEST(BDS44, WindSpeedBands) {
    struct Row {
        int speed, altitude;
        bool plausible;
    };
    const Row rows[] = {
        {55, 4999, true},    {56, 4999, false},  {56, 5000, true},    {80, 9999, true},
        {81, 9999, false},   {120, 19999, true}, {121, 19999, false}, {200, 29999, true},
        {201, 29999, false}, {220, 30000, true}, {221, 30000, false}, {220, 45000, true},
        {55, -1000, true},   {56, -1000, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(BDS44::validateWindspeed(r.speed, r.altitude), r.plausible)
            << r.speed << " kt at " << r.altitude << " ft";
    }
}

TEST(BDS44, PublishedReply) {
    // A 9-bit direction in MB 15-23 (344.53 degrees, truncated) and the temperature in MB 24-34.
    BDS44 decoder;
    ASSERT_TRUE(
        accepts(decoder, frame_mb_word("A0001692185BD5CF400000DFC696"), at_altitude(30000)));
    EXPECT_EQ(decoder.get_fom_source(), 1);
    EXPECT_TRUE(decoder.has_wind_information());
    EXPECT_EQ(decoder.get_wind_speed(), 22);
    // The field holds 490 steps of 180/256 degree, and the getter drops the fraction instead of
    // rounding 344.53 up to 345.
    EXPECT_EQ(decoder.get_wind_direction(), 344);
    EXPECT_TRUE(decoder.has_static_air_temperature());
    // MB 24 is the sign and MB 25-34 hold 829: (829 - 1024) * 0.25 = -48.75.
    EXPECT_FLOAT_EQ(decoder.get_static_air_temperature(), -48.75F);
    // A pressure that was not sent reads as 0.
    EXPECT_EQ(decoder.get_average_static_pressure(), 0);
}

TEST(BDS44, Reports) {
    struct Row {
        const char* mb;
        std::optional<int> altitude;  // pressure altitude of the aircraft, ft
        bool accepted;
        // A wind of 0 kt is valid, so the absence of wind needs -1. A source of 1 counts as wind
        // information even with MB 5 clear, as the row with FOM 1 alone shows; speed and direction
        // then read 0.
        int fom, wind_speed, wind_direction;  // -1: no wind information
        // The temperature has no status bit in this register, so a coded 0 cannot be told from no
        // temperature, and has_static_air_temperature() is expected to be false for it.
        float temperature;                    // 0: none
        int pressure;
        const char* what;
    };
    // With no known altitude, the limits are 230 kt, -74.75 to 79.75 degrees and 100 to 1120 hPa.
    // A known altitude adds the wind bands, so 221 kt passes without one and fails at 30000 ft,
    // and a comparison of the pressure, so 1013 hPa passes at 0 ft and fails at 30000. Some status
    // bit must be set as well: the bits for -48.75 degrees pass beside FOM 1 and MB 5 but fail
    // alone.
    const Row rows[] = {
        {"28000000000000", {}, true, 2, 0, 0, 0.0F, 0, "FOM 2 and the wind status alone"},
        {"2B980000000000", {}, true, 2, 230, 0, 0.0F, 0, "230 kt is the fastest"},
        {"28DE0000000000", 4999, true, 2, 55, 180, 0.0F, 0, "55 kt from 180 degrees at 4999 ft"},
        {"2803FE00000000", {}, true, 2, 0, 359, 0.0F, 0, "direction field 511: 359.3 degrees"},
        {"28000200000000", {}, true, 2, 0, 0, 0.0F, 0, "direction field 1: 0.7 degrees"},
        {"2B700000000000", 30000, true, 2, 220, 0, 0.0F, 0, "220 kt at 30000 ft"},
        {"2B740000000000", {}, true, 2, 221, 0, 0.0F, 0, "221 kt with no known altitude"},
        {"10000000000200", {}, true, 1, 0, 0, 0.0F, 0, "FOM 1 alone is wind information"},
        {"00000000000200", {}, true, 0, -1, 0, 0.0F, 0, "MB 1-5 empty, only MB 47"},
        {"180001CF400000", {}, true, 1, 0, 0, -48.75F, 0, "temperature -48.75"},
        {"1800004FC00000", {}, true, 1, 0, 0, 79.75F, 0, "temperature 79.75, sign clear"},
        {"180001B5400000", {}, true, 1, 0, 0, -74.75F, 0, "temperature -74.75"},
        {"18000000000000", {}, true, 1, 0, 0, 0.0F, 0, "temperature 0 is none, not a fault"},
        {"00000000219000", {}, true, 0, -1, 0, 0.0F, 100, "pressure 100 hPa"},
        {"00000000318000", {}, true, 0, -1, 0, 0.0F, 1120, "pressure 1120 hPa"},
        {"000000002FD400", 0, true, 0, -1, 0, 0.0F, 1013, "1013 hPa at sea level"},
        {"0000000024B400", 30000, true, 0, -1, 0, 0.0F, 301, "301 hPa at 30000 ft"},
        {"0000000027B000", 30000, true, 0, -1, 0, 0.0F, 492, "149.3 hPa above standard"},
        {"00000000000368", {}, true, 0, -1, 0, 0.0F, 0, "turbulence and humidity"},
        {"38000000000000", {}, false, 0, 0, 0, 0.0F, 0, "FOM 3"},
        {"08000000000000", {}, false, 0, 0, 0, 0.0F, 0, "FOM 0 with the wind status"},
        {"58000000000000", {}, false, 0, 0, 0, 0.0F, 0, "FOM 5"},
        {"2B9C0000000000", {}, false, 0, 0, 0, 0.0F, 0, "231 kt"},
        {"28E20000000000", 4999, false, 0, 0, 0, 0.0F, 0, "56 kt at 4999 ft"},
        {"2B740000000000", 30000, false, 0, 0, 0, 0.0F, 0, "221 kt at 30000 ft"},
        {"18000050000000", {}, false, 0, 0, 0, 0.0F, 0, "temperature 80"},
        {"180001B5000000", {}, false, 0, 0, 0, 0.0F, 0, "temperature -75"},
        {"18000100000000", {}, false, 0, 0, 0, 0.0F, 0, "MB 24 alone: -256 degrees"},
        {"00000000218C00", {}, false, 0, 0, 0, 0.0F, 0, "pressure 99 hPa"},
        {"00000000318400", {}, false, 0, 0, 0, 0.0F, 0, "pressure 1121 hPa"},
        {"000000002FD400", 30000, false, 0, 0, 0, 0.0F, 0, "1013 hPa at 30000 ft"},
        {"0000000027B400", 30000, false, 0, 0, 0, 0.0F, 0, "150.3 hPa above standard"},
        {"00500000000200", {}, false, 0, 0, 0, 0.0F, 0, "wind speed without MB 5"},
        {"00000200000200", {}, false, 0, 0, 0, 0.0F, 0, "direction bit MB 23 without MB 5"},
        {"000001CF400000", {}, false, 0, 0, 0, 0.0F, 0, "temperature alone: it has no status"},
        {"10000000000000", {}, false, 0, 0, 0, 0.0F, 0, "no status bit"},
        {"28000000000100", {}, false, 0, 0, 0, 0.0F, 0, "turbulence without MB 47"},
        {"28000000000020", {}, false, 0, 0, 0, 0.0F, 0, "humidity without MB 50"},
    };
    BDS44 decoder;
    for (const Row& r : rows) {
        FakeAircraft aircraft;
        aircraft.pressure_altitude = r.altitude;
        // Fatal, since after a wrong verdict the getter checks below would only add misleading
        // failures.
        ASSERT_EQ(accepts(decoder, mb_word(r.mb), aircraft), r.accepted) << r.mb << ": " << r.what;
        // The value columns of refused rows are fillers and are not compared.
        if (!r.accepted) {
            continue;
        }
        EXPECT_EQ(decoder.get_fom_source(), r.fom) << r.what;
        EXPECT_EQ(decoder.has_wind_information(), r.wind_speed >= 0) << r.what;
        EXPECT_EQ(decoder.get_wind_speed(), r.wind_speed >= 0 ? r.wind_speed : 0) << r.what;
        EXPECT_EQ(decoder.get_wind_direction(), r.wind_direction) << r.what;
        EXPECT_EQ(decoder.has_static_air_temperature(), r.temperature != 0.0F) << r.what;
        EXPECT_FLOAT_EQ(decoder.get_static_air_temperature(), r.temperature) << r.what;
        EXPECT_EQ(decoder.get_average_static_pressure(), r.pressure) << r.what;
    }
}

// The pressure may differ from the standard value for the altitude by up to 150 hPa either way. At
// 0 ft that value is 1013.25: 1163 is 149.75 above and passes, 1164 is 150.75 above and fails; 864
// is 149.25 below and passes, 863 fails.
TEST(BDS45, StandardAtmospherePressure) {
    struct Row {
        float pressure;
        int altitude;
        bool plausible;
    };
    const Row rows[] = {
        {1013.25F, 0, true},   {1163.0F, 0, true},     {1164.0F, 0, false},
        {864.0F, 0, true},     {863.0F, 0, false},     {342.7F, 30000, true},
        {492.0F, 30000, true}, {493.0F, 30000, false}, {286.0F, 35000, true},
        {137.0F, 35000, true}, {136.0F, 35000, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(BDS45::validatePressure(r.pressure, r.altitude), r.plausible)
            << r.pressure << " hPa at " << r.altitude << " ft";
    }
}

// The upper temperature bound falls with altitude: 40 degrees up to 8000 ft, 16 at 20000, 4 at
// 30000 and -2 at 35000. A temperature that was not sent counts as 0 and is checked all the same,
// so 301 hPa alone passes at 30000 ft but fails at 35000, where 0 lies above -2.
TEST(BDS45, Reports) {
    struct Row {
        const char* mb;
        std::optional<int> altitude;  // known pressure altitude, ft
        // The reading matters even while no altitude is known: 0 gets the reply with 301 hPa
        // refused. The pressure itself is compared only with a known altitude, so 1120 hPa passes
        // when 5000 ft is merely readable and fails when 5000 ft is known.
        int stale_altitude;           // what the record reads while none is known
        bool accepted;
        float temperature;
        // Radio height comes in steps of 16 ft: 250 * 16 = 4000 passes, and the next step, 4016,
        // is refused.
        int pressure, radio_height;
        const char* what;
    };
    // Hazard levels cannot carry a reply by themselves: C0 sets the turbulence status and level 2,
    // and the reply is refused for lack of temperature and pressure.
    const Row rows[] = {
        {"00000024B40000", 30000, 0, true, 0.0F, 301, 0,
         "pressure without temperature at 30000 ft: 0 is below the bound of 4"},
        {"00010F00000000", 5000, 0, true, 15.0F, 0, 0, "15 degrees at 5000 ft"},
        {"00012800000000", 5000, 0, true, 40.0F, 0, 0, "40 is the warmest up to 8000 ft"},
        {"0001E200000000", 8000, 0, true, -30.0F, 0, 0, "-30 is the coldest up to 8000 ft"},
        {"0001D300000000", 20000, 0, true, -45.0F, 0, 0, "-45 at 20000 ft"},
        {"00011000000000", 20000, 0, true, 16.0F, 0, 0, "16 is the warmest at 20000 ft"},
        {"00010F00021F40", 5000, 0, true, 15.0F, 0, 4000, "radio height 4000 ft"},
        {"00000031800000", {}, 5000, true, 0.0F, 1120, 0, "1120 hPa, altitude not confirmed"},
        {"00000024B40000", 35000, 0, false, 0.0F, 0, 0, "the same at 35000 ft: bound -2"},
        {"00000024B40000", {}, 0, false, 0.0F, 0, 0, "pressure altitude reads 0"},
        {"C0000000000000", 5000, 0, false, 0.0F, 0, 0, "neither temperature nor pressure"},
        {"02010F00000000", 5000, 0, false, 0.0F, 0, 0, "microburst status set"},
        {"00012840000000", 5000, 0, false, 0.0F, 0, 0, "40.25 degrees"},
        {"0001E1C0000000", 5000, 0, false, 0.0F, 0, 0, "-30.25 degrees"},
        {"00011040000000", 20000, 0, false, 0.0F, 0, 0, "16.25 degrees at 20000 ft"},
        {"00010F00021F60", 5000, 0, false, 0.0F, 0, 0, "radio height 4016 ft"},
        {"40010F00000000", 5000, 0, false, 0.0F, 0, 0, "turbulence level without its status"},
        {"00000F2FD40000", 5000, 0, false, 0.0F, 0, 0, "temperature bits without MB 16"},
        {"00010F00000010", 5000, 0, false, 0.0F, 0, 0, "MB 52 set"},
        {"000000218C0000", {}, 5000, false, 0.0F, 0, 0, "99 hPa"},
        {"00000031840000", {}, 5000, false, 0.0F, 0, 0, "1121 hPa"},
        {"00000031800000", 5000, 0, false, 0.0F, 0, 0, "1120 hPa is not 5000 ft"},
    };
    BDS45 decoder;
    for (const Row& r : rows) {
        FakeAircraft aircraft;
        aircraft.pressure_altitude = r.altitude;
        aircraft.stale_pressure_altitude = r.stale_altitude;
        ASSERT_EQ(accepts(decoder, mb_word(r.mb), aircraft), r.accepted) << r.mb << ": " << r.what;
        if (r.accepted) {
            EXPECT_FLOAT_EQ(decoder.get_static_air_temperature(), r.temperature) << r.what;
            EXPECT_EQ(decoder.get_average_static_pressure(), r.pressure) << r.what;
            EXPECT_EQ(decoder.get_radio_height(), r.radio_height) << r.what;
        }
    }
}

// Each two-bit level follows its own status bit, starting at MB 1. The bytes DC 5D split into 110,
// 111, 000, 101, 110 and a final 1, which is the temperature status: levels 2, 3, none, 1 and 2.
// The microburst group stays empty because its status bit alone gets a reply refused, as the
// Reports test shows.
TEST(BDS45, HazardLevels) {
    BDS45 decoder;
    // Turbulence 2, wind shear 3, icing 1, wake vortex 2, and 15 degrees.
    ASSERT_TRUE(accepts(decoder, mb_word("DC5D0F00000000"), at_altitude(5000)));
    EXPECT_EQ(decoder.get_turbulence_hazard(), 2);
    EXPECT_EQ(decoder.get_wind_shear_hazard(), 3);
    EXPECT_EQ(decoder.get_microburst_hazard(), 0);
    EXPECT_EQ(decoder.get_icing_hazard(), 1);
    EXPECT_EQ(decoder.get_wake_vortex_hazard(), 2);
    // This reply carries the 15 degrees only, so a level other than 0 could come just from the
    // reply before it.
    ASSERT_TRUE(accepts(decoder, mb_word("00010F00000000"), at_altitude(5000)));
    EXPECT_EQ(decoder.get_turbulence_hazard(), 0) << "cleared with the previous reply";
    EXPECT_EQ(decoder.get_wind_shear_hazard(), 0);
}

}  // namespace
}  // namespace kivo::libdecode
