// The Radarcape GPS decoder: dating, validity and when its time listeners run.

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include <positioning/jetvision_positioning_decoder.h>

#include "test_clock.h"

namespace kivo::positioning {
namespace {

using std::chrono::seconds;

// Drives JetvisionPositioningDecoder with hand-made status, position and time-of-day updates and
// checks what its getters and listeners report. Two separate clocks are under the tests' control:
// the fake steady clock decides how old an update is, while wall supplies the system time used to
// find the date. Updates are only taken in by the update calls; process_buffer is what runs the
// time listeners.
constexpr std::int64_t kDay = 86400;
// 2024-06-15 00:00:00 UTC.
constexpr std::int64_t kMidnight = 1718409600;

class JetvisionTest : public ::testing::Test {
protected:
    void SetUp() override {
        decoder.set_steady_clock(clock.fn());
        decoder.add_time_listener([this](tm* t) { times.push_back(*t); });
    }
    // Status updates one second apart.
    void steady_statuses(int n, signed char deviation = 0) {
        // The clock moves before each update, so the first status here is also one second after
        // whatever came before it.
        for (int i = 0; i < n; ++i) {
            clock.advance(seconds(1));
            decoder.update_gps_status(true, true, true, deviation);
        }
    }
    testing::FakeSteadyClock clock;
    // Noon of the test day. The decoder's lambda reads this member on each call, so a test can
    // change it at any time.
    std::int64_t wall = kMidnight + 12 * 3600;
    JetvisionPositioningDecoder decoder{[this] { return wall; }};
    std::vector<tm> times;
};

// A time of day fits several dates, and the one nearest the system clock is expected. For 86399
// with the clock at one second past midnight, the same day would be 86398 s ahead, so the day
// before is right. In the last row this gives 86000 - 86400 = -400, a time before 1970.
TEST_F(JetvisionTest, DateIsTheDayWithinTwelveHoursOfTheSystemClock) {
    struct Row {
        const char* what;
        unsigned tod;
        std::int64_t wall;
        std::int64_t expected;
    };
    const Row rows[] = {
        {"midday, same day", 43200, kMidnight + 43210, kMidnight + 43200},
        {"receiver past midnight, system clock still before it", 1, kMidnight - 1, kMidnight + 1},
        {"receiver before midnight, system clock already past it", 86399, kMidnight + 1,
         kMidnight - 1},
        {"system clock 11 h ahead", 3600, kMidnight + 3600 + 11 * 3600, kMidnight + 3600},
        {"system clock 11 h behind", 3600, kMidnight + 3600 - 11 * 3600, kMidnight + 3600},
        {"before the epoch's first midnight", 86000, 100, 86000 - kDay},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(JetvisionPositioningDecoder::date_time_of_day(row.tod, row.wall), row.expected)
            << row.what;
    }
}

TEST_F(JetvisionTest, TimeValidAfterTenSteadyStatuses) {
    // The first status has no predecessor; ten steady gaps follow it.
    steady_statuses(10);
    // A new time of day is sent before each check so that its age can't be the reason for a failed
    // one.
    decoder.update_time_of_day(43200);
    EXPECT_FALSE(decoder.is_time_valid()) << "nine steady gaps";
    steady_statuses(1);
    decoder.update_time_of_day(43201);
    EXPECT_TRUE(decoder.is_time_valid());
    EXPECT_EQ(decoder.time_status(), 2);
    EXPECT_EQ(decoder.get_time_as_string(), "12:00:01");

    clock.advance(seconds(2));
    EXPECT_FALSE(decoder.is_time_valid()) << "2 s after the last time of day";

    struct Row {
        const char* what;
        seconds gap;
        signed char deviation;
    };
    const Row resets[] = {
        {"deviation 13", seconds(1), 13},
        {"deviation -128 counts as 128", seconds(1), -128},
        {"statuses 6 s apart", seconds(6), 0},
    };
    for (const Row& row : resets) {
        // Eleven statuses give ten steady gaps, so each row starts from a valid state.
        steady_statuses(11);
        // steady_statuses adds a second of its own, so a gap of 6 is made from 5 + 1.
        clock.advance(row.gap - seconds(1));
        steady_statuses(1, row.deviation);
        decoder.update_time_of_day(43300);
        EXPECT_FALSE(decoder.is_time_valid()) << row.what;
        // The disturbing status counts as zero, so nine more are one short and the tenth makes the
        // time valid again.
        steady_statuses(9);
        decoder.update_time_of_day(43310);
        EXPECT_FALSE(decoder.is_time_valid()) << row.what << ": count restarted";
        steady_statuses(1);
        decoder.update_time_of_day(43311);
        EXPECT_TRUE(decoder.is_time_valid()) << row.what << ": ten steady again";
    }

    decoder.update_gps_status(true, false, true, 0);
    decoder.update_time_of_day(43312);
    EXPECT_FALSE(decoder.is_time_valid()) << "no UTC";
}

TEST_F(JetvisionTest, PositionValidity) {
    decoder.update_gps_status(true, true, true, 0);
    decoder.update_gps_info(48.1173f, 11.516667f, 1000.0f);
    double lat = 0, lon = 0, alt = 0;
    ASSERT_TRUE(decoder.get_position_if_valid(lat, lon, alt));
    // The input was a float, so the exact comparison needs that float widened; the double 48.1173
    // is a slightly different number.
    EXPECT_DOUBLE_EQ(lat, double{48.1173f});
    // Altitude comes in feet and is scaled in float before widening, which the expected value
    // repeats to match exactly.
    EXPECT_DOUBLE_EQ(alt, double{1000.0f * 0.3048f});
    EXPECT_NEAR(alt, 304.8, 1e-4);

    clock.advance(seconds(11));
    decoder.update_gps_info(48.0f, 11.0f, 1000.0f);
    EXPECT_FALSE(decoder.get_position_if_valid(lat, lon, alt)) << "11 s after the last status";

    decoder.update_gps_status(false, true, true, 0);
    decoder.update_gps_info(48.0f, 11.0f, 1000.0f);
    EXPECT_FALSE(decoder.get_position_if_valid(lat, lon, alt)) << "no fix";

    decoder.update_gps_status(true, true, false, 0);
    decoder.update_gps_info(48.0f, 11.0f, 1000.0f);
    EXPECT_FALSE(decoder.get_position_if_valid(lat, lon, alt)) << "antenna not OK";
    EXPECT_TRUE(decoder.antenna_shorted());

    decoder.update_gps_status(true, true, true, 0);
    decoder.update_gps_info(48.0f, 11.0f, 1000.0f);
    EXPECT_TRUE(decoder.get_position_if_valid(lat, lon, alt));
    clock.advance(seconds(11));
    // No new GPS info is sent here, so process_buffer itself has to notice that the status is too
    // old.
    decoder.process_buffer();
    EXPECT_FALSE(decoder.get_position_if_valid(lat, lon, alt)) << "aged out without GPS info";
}

// A bad record has to leave the earlier position valid and unchanged. The other fields in each
// record are plausible but differ from the stored ones, so a partial update would show up.
TEST_F(JetvisionTest, ImplausibleGpsRecordsAreDropped) {
    decoder.update_gps_status(true, true, true, 0);
    decoder.update_gps_info(48.1173f, 11.516667f, 1000.0f);
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    const float records[][3] = {
        {kNaN, 11.0f, 1000.0f},    // latitude
        {48.0f, 11.0f, kNaN},      // altitude
        {48.0f, 190.0f, 1000.0f},  // longitude
        {48.0f, 11.0f, 70000.0f},  // 21,336 m
        {-91.0f, 11.0f, 1000.0f},  // latitude past the pole
    };
    for (const auto& record : records) {
        decoder.update_gps_info(record[0], record[1], record[2]);
        double lat = 0, lon = 0, alt = 0;
        ASSERT_TRUE(decoder.get_position_if_valid(lat, lon, alt));
        EXPECT_DOUBLE_EQ(lat, double{48.1173f});
        // 1000 ft is 304.8 m, which the status text cuts to 304.
        EXPECT_NE(decoder.get_status_as_string(';').find("Altitude: 304m;"), std::string::npos);
    }
}

TEST_F(JetvisionTest, ListenersRunOnlyForANewTimeOfDay) {
    decoder.process_buffer();
    EXPECT_TRUE(times.empty());
    decoder.update_time_of_day(1);
    EXPECT_EQ(decoder.buffered_bytes(), 1u) << "a wake-up byte for the supervisor";
    decoder.process_buffer();
    EXPECT_EQ(decoder.buffered_bytes(), 0u);
    ASSERT_EQ(times.size(), 1u);
    // timegm reads the fields as UTC. The clock is at noon, 43199 s after this time of day, so the
    // date is still the same day.
    EXPECT_EQ(timegm(&times[0]), kMidnight + 1);
    decoder.process_buffer();
    EXPECT_EQ(times.size(), 1u) << "no new time of day, no listener";
}

}  // namespace
}  // namespace kivo::positioning
