// Decoded text lines: the columns, the two time prefixes, the autopilot and wind columns, and
// a failed write.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include <sbs1tcp/daemon/process_control.h>
#include <sbs1tcp/output/decoded_text_output.h>
#include <sbs1tcp/output/local_output.h>
#include <sbs1tcp/settings/receiver_globals.h>

namespace {

using kivo::decoder::decoded_text_line;
using kivo::libdecode::ModeSMessage;
using kivo::libdecode::sAircraft;
namespace bit = kivo::libdecode::aircraft_bit;

constexpr std::int32_t kSeconds = 1700000000;
constexpr const char* kDate = "2023-11-14";

ModeSMessage frame_of_df(unsigned df) {
    ModeSMessage frame{};
    frame.frame[0] = static_cast<std::uint8_t>(df << 3);
    frame.seconds_of_day = 22 * 3600 + 13 * 60 + 20;
    frame.nanoseconds = 678'901'234;
    return frame;
}

sAircraft with_valid(std::uint64_t valid) {
    sAircraft a;
    a.address = 0x4840D6;
    a.last_message_time = {kSeconds, 678'000};
    a.valid = valid;
    a.updated = bit::mask(bit::altitude);
    return a;
}

// Every column set, to values that tell the columns apart.
sAircraft full_record() {
    sAircraft a = with_valid(~std::uint64_t{0});
    a.lat = 52.123456;
    a.lon = 4.5;
    a.altitude = 35000;
    a.altitude_reply_history.push(34975, 0);
    a.squawk_history.push(0x7700, 0);
    a.mode_a_code = 0x1234;
    a.callsign = "KLM123";
    a.vertical_rate = -640;
    a.track = 123.5f;
    a.ground_speed_history.push(450, 0);
    a.ias_history.push(280, 0);
    a.tas_history.push(460, 0);
    a.on_ground = 0;
    a.heading = 271.9f;
    a.target_altitude = 36000;
    a.selected_heading.set_adsb(270, 0);
    a.autopilot_modes.set_adsb({0x33, 0x3B}, 0);
    a.baro_setting.set_adsb(1013, 0);
    a.wind_speed = 30;
    a.wind_direction = 250;
    a.bds_wind_speed = 40;
    a.bds_wind_direction = 260;
    a.update_time[bit::wind] = kSeconds - 10;
    a.update_time[bit::bds_wind] = kSeconds - 12;
    a.mcp_altitude.set_adsb(36100, 0);
    a.fms_altitude.set_adsb(35900, 0);
    a.true_track = 124;
    a.selected_track = 125;
    a.nic = 8;
    a.gnss_altitude = 35500;
    a.sat_history.push(-56, 0);
    a.oat_history.push(-50, 0);
    a.inertial_vertical_rate = -608;
    a.identification_byte = 0x21;
    return a;
}

// Columns after the address, in order: position (2), altitude, reply altitude, squawk,
// unconfirmed squawk, callsign, vertical rate, track, ground speed, IAS, TAS, ground flag,
// heading, target altitude, target heading, autopilot (6), pressure, wind (2), MCP, FMS,
// true track, target track, NIC, geometric altitude, temperature, inertial vertical rate,
// identification byte.
constexpr const char* kFullColumns =
    "52.123456,4.500000,35000,34975,7700,1234,KLM123,-640,123.5,450,280,460,0,271,36000,270,"
    "1,1,0,1,,2,1013,40,260,36100,35900,124,125,8,35500,-56,-608,21,";

TEST(DecodedText, EveryColumnAfterTheUnixTimePrefix) {
    EXPECT_EQ(decoded_text_line(full_record(), frame_of_df(17), kDate, false),
              std::string("2023-11-14 1700000000,4840d6,,") + kFullColumns + "DF17\n");
}

TEST(DecodedText, MlatTimePrefixIsTheReceiversTimeOfDay) {
    EXPECT_EQ(decoded_text_line(full_record(), frame_of_df(20), kDate, true),
              std::string("2023-11-14 22:13:20.678,4840d6,") + kFullColumns + "DF20\n");
}

TEST(DecodedText, ColumnsWithoutTheirValidBitStayEmpty) {
    // 2 position columns, then altitude; the 31 columns after it are empty.
    EXPECT_EQ(decoded_text_line(with_valid(bit::mask(bit::altitude)), frame_of_df(4), kDate, false),
              "2023-11-14 1700000000,4840d6,,,,0," + std::string(31, ',') + "DF04\n");
}

TEST(DecodedText, NoLineForAFrameThatUpdatedOnlyHighBits) {
    sAircraft a = full_record();
    a.updated = bit::mask(bit::altitude_reply) | bit::mask(bit::mode_a_code);
    EXPECT_EQ(decoded_text_line(a, frame_of_df(4), kDate, false), "");
    a.updated |= bit::mask(bit::true_track);  // bit 23, the highest that counts
    EXPECT_NE(decoded_text_line(a, frame_of_df(20), kDate, false), "");
}

// The text of the columns from the autopilot modes on, for one record.
std::string from_autopilot(const sAircraft& a) {
    const std::string text = decoded_text_line(a, frame_of_df(20), kDate, false);
    // Sixteen column ends stand between the prefix and the autopilot's columns.
    std::size_t at = text.find(",,") + 2;
    for (int i = 0; i < 16; ++i) {
        at = text.find(',', at) + 1;
    }
    return text.substr(at);
}

TEST(DecodedText, AutopilotColumnsByKnownBit) {
    struct Case {
        std::uint8_t modes;
        std::uint8_t known;
        const char* columns;  // modes 5, 0, 6, 1, 2 and the two-bit source at 3-4
    } cases[] = {
        {0x33, 0x3B, "1,1,0,1,,2,"},  // all but mode 2 known
        {0xFF, 0x00, ",,,,,,"},       // nothing known: nothing shown
        {0x04, 0x04, ",,,,1,,"},      // mode 2 alone
        {0x18, 0x08, ",,,,,3,"},      // the source alone, both its bits
    };
    for (const auto& c : cases) {
        sAircraft a = with_valid(bit::mask(bit::autopilot_modes));
        a.autopilot_modes.set_commb({c.modes, c.known}, 0);
        EXPECT_EQ(from_autopilot(a).substr(0, std::string(c.columns).size()), c.columns)
            << int(c.modes) << "/" << int(c.known);
    }
    EXPECT_EQ(from_autopilot(with_valid(0)).substr(0, 6), ",,,,,,") << "bit 18 not valid";
}

TEST(DecodedText, WindColumnsTakeTheReportedWindUnlessTheComputedIsMuchFresher) {
    struct Case {
        std::uint64_t valid;
        std::int32_t computed_age;
        std::int32_t reported_age;
        const char* wind;  // speed, direction
    } cases[] = {
        {bit::mask(bit::wind) | bit::mask(bit::bds_wind), 10, 12, "40,260,"},  // 10 > 9
        {bit::mask(bit::wind) | bit::mask(bit::bds_wind), 9, 12, "30,250,"},   // 9 is not > 9
        {bit::mask(bit::wind), 100, 0, "30,250,"},      // computed only: its age never matters
        {bit::mask(bit::bds_wind), 0, 100, "40,260,"},  // reported only
        {0, 0, 0, ",,"},
    };
    for (const auto& c : cases) {
        sAircraft a = full_record();
        a.valid = c.valid;
        a.update_time[bit::wind] = c.valid & bit::mask(bit::wind) ? kSeconds - c.computed_age : 0;
        a.update_time[bit::bds_wind] =
            c.valid & bit::mask(bit::bds_wind) ? kSeconds - c.reported_age : 0;
        // Autopilot (6 empty) and pressure (1 empty) stand before the wind.
        EXPECT_EQ(from_autopilot(a).substr(7, std::string(c.wind).size()), c.wind)
            << c.computed_age << "/" << c.reported_age;
    }
}

// Signed values stay signed: an aircraft at an airfield below sea level.
TEST(DecodedText, NegativeValuesArePrintedSigned) {
    sAircraft a = with_valid(bit::mask(bit::gnss_altitude) | bit::mask(bit::heading) |
                             bit::mask(bit::target_altitude) | bit::mask(bit::selected_track));
    a.gnss_altitude = -11;
    a.heading = -90.5f;
    a.target_altitude = -1000;
    a.selected_track = -5;
    const std::string text = decoded_text_line(a, frame_of_df(17), kDate, false);
    EXPECT_NE(text.find(",-90,-1000,"), std::string::npos) << text;
    EXPECT_NE(text.find(",-5,,-11,"), std::string::npos) << text;
}

TEST(DecodedText, FailedWriteIsReportedOnceAndEndsTheOutput) {
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::setvbuf(full, nullptr, _IOLBF, 1024);  // as the program's standard output
    int failures = 0;
    kivo::decoder::DecodedTextOutput output(full, [&] { ++failures; });
    for (int i = 0; i < 3; ++i) {
        output.send(full_record(), frame_of_df(17), kDate, false);
        output.flush();
    }
    EXPECT_EQ(failures, 1);
    std::fclose(full);
}

TEST(DecodedText, FailedWriteOfTheProgramsOutputBeginsTheOrderlyStop) {
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::setvbuf(full, nullptr, _IOLBF, 1024);
    kivo::decoder::LocalOutput output(kivo::decoder::g_basestation_server_params);
    kivo::decoder::select_decoded_text_output(output, full);
    EXPECT_EQ(kivo::decoder::g_output_type.load(), 16);
    output.acc_send(full_record(), frame_of_df(17), kDate);
    output.end_pass();
    EXPECT_FALSE(kivo::decoder::g_working.load());
    kivo::decoder::SetWorkingForTest(true);
    kivo::decoder::select_decoded_text_output(output, stdout);
    std::fclose(full);
}

}  // namespace
