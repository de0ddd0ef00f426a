// Registers 4,0 (selected vertical intention) and 4,3 (next waypoint information).

#include <gtest/gtest.h>

#include <cstdint>

#include "bds_acceptance.h"
#include "libdecode/bds_40.h"
#include "libdecode/bds_43.h"

namespace kivo::libdecode {
namespace {

using testing::accepts;
using testing::expect_acceptance;
using testing::FakeAircraft;
using testing::frame_mb_word;
using testing::mb_word;

// Feeds hand-built MB fields and one published frame to the decoders of registers 4,0 and 4,3 and
// pins down what they accept and what the 4,0 getters then return. Each attempt goes through
// accepts() or expect_acceptance(); accepts() clears the decoder before it decodes, so one decoder
// object can serve a whole table of rows. Register 4,0 is judged here with no aircraft data at
// all. Register 4,3 also needs a known track and ground speed, which tracked_aircraft() supplies.
TEST(BDS40, PublishedReply) {
    BDS40 decoder;
    ASSERT_TRUE(accepts(decoder, frame_mb_word("A000029C85E42F313000007047D3")));
    EXPECT_TRUE(decoder.has_mcp_altitude());
    // MB 2-13 hold 188 in steps of 16 ft: 188 * 16 = 3008. The FMS field in MB 15-26 holds the
    // same 188.
    EXPECT_EQ(decoder.get_mcp_altitude(), 3008);
    EXPECT_TRUE(decoder.has_fms_altitude());
    EXPECT_EQ(decoder.get_fms_altitude(), 3008);
    EXPECT_TRUE(decoder.has_barometric_pressure_setting());
    // MB 28-39 hold 2200 in steps of 0.1 above a base of 800: 800 + 220.0 = 1020.0.
    EXPECT_FLOAT_EQ(decoder.get_barometric_pressure_setting(), 1020.0F);
    EXPECT_FALSE(decoder.has_autopilot_flags());
    EXPECT_EQ(decoder.get_autopilot_flags(), 0);
}

TEST(BDS40, Values) {
    struct Row {
        const char* mb;
        // Zero is a real altitude, as the first row shows, so absence needs -1 here. The getter
        // returns 0 in both cases, and has_mcp_altitude() tells them apart.
        int mcp;  // -1: absent
        int fms;
        // 0 can stand for absent because the lowest value the field can carry is 800.
        float baro;  // 0: absent
        const char* what;
    };
    const Row rows[] = {
        {"80000000000000", 0, -1, 0.0F, "only MB 1: MCP/FCU altitude 0"},
        {"E1A80000000000", 50000, -1, 0.0F, "MCP/FCU field 3125 is the highest allowed"},
        {"00000020000000", -1, -1, 800.0F, "pressure setting field 0"},
        {"0000003FFE0000", -1, -1, 1209.5F, "pressure setting field 4095"},
    };
    BDS40 decoder;
    for (const Row& r : rows) {
        ASSERT_TRUE(accepts(decoder, mb_word(r.mb))) << r.what;
        EXPECT_EQ(decoder.has_mcp_altitude(), r.mcp >= 0) << r.what;
        EXPECT_EQ(decoder.get_mcp_altitude(), r.mcp >= 0 ? r.mcp : 0) << r.what;
        EXPECT_EQ(decoder.has_fms_altitude(), r.fms >= 0) << r.what;
        EXPECT_EQ(decoder.has_barometric_pressure_setting(), r.baro != 0.0F) << r.what;
        EXPECT_FLOAT_EQ(decoder.get_barometric_pressure_setting(), r.baro) << r.what;
    }
}

TEST(BDS40, AutopilotFlagsInThisRegistersOwnOrder) {
    struct Row {
        const char* mb;
        bool vnav, alt_hold, approach;
        TargetAltitudeSource source;
        bool has_mode, has_source;
        // MB 49, the first mode bit in the register, lands in the lowest flag bit, so the three
        // bits cannot be copied as one number: VNAV alone is 0x01, not 0x04. Source 3 adds 3 << 3
        // = 0x18, which with all modes gives 0x1F.
        std::uint8_t flags;  // bit 0 VNAV, 1 altitude hold, 2 approach, 3-4 source
        const char* what;
    };
    const Row rows[] = {
        {"00000000000180", true, false, false, TargetAltitudeSource::unknown, true, false, 0x01,
         "MB 48 and MB 49: VNAV only"},
        {"00000000000140", false, true, false, TargetAltitudeSource::unknown, true, false, 0x02,
         "MB 50: altitude hold in bit 1"},
        {"00000000000120", false, false, true, TargetAltitudeSource::unknown, true, false, 0x04,
         "MB 51: approach in bit 2"},
        {"00000000000006", false, false, false, TargetAltitudeSource::mcp_fcu_selected_altitude,
         false, true, 0x10, "MB 54 with source 2"},
        {"000000000001E7", true, true, true, TargetAltitudeSource::fms_selected_altitude, true,
         true, 0x1F, "all modes, source 3"},
    };
    BDS40 decoder;
    for (const Row& r : rows) {
        ASSERT_TRUE(accepts(decoder, mb_word(r.mb))) << r.what;
        EXPECT_EQ(decoder.is_autopilot_vnav_mode(), r.vnav) << r.what;
        EXPECT_EQ(decoder.is_autopilot_alt_hold_mode(), r.alt_hold) << r.what;
        EXPECT_EQ(decoder.is_autopilot_approach_mode(), r.approach) << r.what;
        EXPECT_EQ(decoder.get_target_altitude_source(), r.source) << r.what;
        EXPECT_EQ(decoder.has_mcp_fcu_mode(), r.has_mode) << r.what;
        EXPECT_EQ(decoder.has_target_altitude_source(), r.has_source) << r.what;
        // Either status bit is enough: the first three rows set only MB 48, the fourth only MB 54.
        EXPECT_TRUE(decoder.has_autopilot_flags()) << r.what;
        EXPECT_EQ(decoder.get_autopilot_flags(), r.flags) << r.what;
    }
}

// Rows that start with 80 carry a valid altitude of 0, a reply the Values test accepts on its own,
// so the one added bit is what gets them refused.
TEST(BDS40, Refusals) {
    expect_acceptance<BDS40>({
        {"E1B00000000000", false, "MCP/FCU field 3126 (50016 ft)"},
        {"00070D80000000", false, "FMS field 3126"},
        {"05E40000000000", false, "MCP/FCU field without MB 1"},
        {"80000000000080", false, "mode bits without MB 48"},
        {"80000000000002", false, "source without MB 54"},
        {"80000000010000", false, "reserved MB 40 set"},
        {"80000000000008", false, "reserved MB 53 set"},
        {"00000000000000", false, "no status bit"},
    });
}

// At 400 kt the aircraft covers 66.7 NM in 600 s, the figure the distance rows build on.
FakeAircraft tracked_aircraft() {
    FakeAircraft aircraft;
    aircraft.true_track = 90.0F;
    aircraft.ground_speed = 400;
    return aircraft;
}

// Time and distance are held against each other twice. The distance may not stray far from speed
// times time: 93.3 NM apart passes, 119.3 does not. The distance in NM must also not be a smaller
// number than the time in seconds: 66.7 NM in 600 s matches 400 kt almost exactly and is still
// refused.
TEST(BDS43, NeedsTwoFieldsAndAKnownTrackAndSpeed) {
    expect_acceptance<BDS43>(
        {
            {"90083200000000", true, "bearing 45 degrees and 600 s to go"},
            {"E00000407D0000", true, "bearing -90 degrees and 50.0 NM to go"},
            {"00080540FA0000", true, "60 s and 100.0 NM: 6.7 NM covered at 400 kt, 93.3 apart"},
            {"000800C12C0000", false, "6 s and 120.0 NM: 119.3 NM apart"},
            {"00083240A6C000", false, "66.7 NM is fewer than the 600 s to go"},
            {"90000000000000", false, "bearing alone"},
            {"90083200002000", false, "MB 43 set"},
            {"10083240FA0000", false, "bearing field without MB 1"},
        },
        tracked_aircraft());
    BDS43 decoder;
    // The reply used below is accepted in the table above with both values known, so the one value
    // taken away is what turns it down.
    FakeAircraft no_track = tracked_aircraft();
    no_track.true_track.reset();
    FakeAircraft no_speed = tracked_aircraft();
    no_speed.ground_speed.reset();
    EXPECT_FALSE(accepts(decoder, mb_word("90083200000000"), no_track));
    EXPECT_FALSE(accepts(decoder, mb_word("90083200000000"), no_speed));
}

TEST(BDS43, EarlierAttemptDoesNotDecideTheNext) {
    // 50.0 NM with no time to go passes on its own; a time of 600 s left over from another
    // reply would make it fail the distance-against-time test.
    const std::uint64_t distance_only = mb_word("E00000407D0000");
    const std::uint64_t with_time = mb_word("90083200000000");
    BDS43 decoder;
    // This attempt has to succeed, as only then is a time sure to have been decoded before the
    // second one. Both use the same decoder object, and the clear() inside accepts() is what drops
    // the 600 s.
    ASSERT_TRUE(accepts(decoder, with_time, tracked_aircraft()));
    EXPECT_TRUE(accepts(decoder, distance_only, tracked_aircraft()));
}

}  // namespace
}  // namespace kivo::libdecode
