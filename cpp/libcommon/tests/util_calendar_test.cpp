// The UTC conversions and formatting, the playback names, next dates and leap years.

#include "libcommon/util_calendar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using std::chrono::system_clock;

// Runs the calendar cases in zones on both sides of UTC, one with daylight
// saving time, so a result that leans on the machine's zone shows.
class UtilCalendar : public testing::TestWithParam<const char*> {
protected:
    // The old value is copied before it is overwritten, since setenv may invalidate the pointer
    // that getenv returned. An empty optional records that TZ was not set at all.
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) {
            m_saved = tz;
        }
        setenv("TZ", GetParam(), 1);
        // Makes the C library read the new TZ now, before any conversion in the test.
        tzset();
    }
    // The environment belongs to the whole process, so the zone is put back for the tests that
    // follow; a variable that did not exist is removed, not set to an empty text.
    void TearDown() override {
        if (m_saved) {
            setenv("TZ", m_saved->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> m_saved;
};

// POSIX zone strings count hours west of UTC as positive: EST5 is five hours behind UTC, NPT-5:45
// is 5 h 45 min ahead. The M rules switch to daylight saving time on the second Sunday of March
// and back on the first Sunday of November.
INSTANTIATE_TEST_SUITE_P(Zones, UtilCalendar,
                         testing::Values("UTC0", "EST5EDT,M3.2.0,M11.1.0", "NPT-5:45"));

TEST_P(UtilCalendar, TimeToEpochReadsTheTextAsUtc) {
    const char* format = "%Y-%m-%d %H:%M:%S";
    EXPECT_EQ(util::time_to_epoch("2024-01-01 00:00:00", format, 19), 1704067200);
    // Noon UTC. Read as local time in the zone with daylight saving, which is then four hours
    // behind, the result would be 14400 s larger.
    EXPECT_EQ(util::time_to_epoch("2024-07-01 12:00:00", format, 19), 1719835200)
        << "a summer date in a zone with daylight saving time";
    EXPECT_EQ(util::time_to_epoch("2024-01-01 00:00:00", format, 18), 0)
        << "the parse must end exactly at the length";
    // Text after the given length is ignored, whereas a length that cuts the last digit off, as
    // above, yields the failure value 0.
    EXPECT_EQ(util::time_to_epoch("2024-01-01 00:00:00 extra", format, 19), 1704067200);
    EXPECT_EQ(util::time_to_epoch("not a date", format, 10), 0);
}

TEST_P(UtilCalendar, StrptimeToTimePoint) {
    // The format ends before the "Z", so this parse accepts trailing text.
    const auto tp = util::strptime_to_time_point("2024-03-01T12:34:56Z", "%Y-%m-%dT%H:%M:%S");
    EXPECT_EQ(tp, system_clock::time_point(std::chrono::seconds(1709296496)));
    EXPECT_EQ(util::event_time_string(tp), "2024-03-01T12:34:56Z");
    try {
        // A plain try block instead of EXPECT_THROW, because the message, which quotes the
        // rejected text, is checked too.
        util::strptime_to_time_point("yesterday", "%Y-%m-%d");
        ADD_FAILURE() << "an unparsable time must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to parse time yesterday");
    }
}

TEST_P(UtilCalendar, TmToTimePoint) {
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so 124, 1, 29 is 29 February 2024.
    tm.tm_year = 124;
    tm.tm_mon = 1;
    tm.tm_mday = 29;
    tm.tm_isdst = 1;  // ignored: the fields are UTC
    EXPECT_EQ(util::tm_to_time_point(tm),
              system_clock::time_point(std::chrono::seconds(1709164800)));

    std::tm far{};
    // Signed 64-bit nanoseconds reach about 292 years either side of 1970, so the year 101900 has
    // to throw; otherwise the value would overflow.
    far.tm_year = 100000;  // past what nanoseconds since the epoch can hold
    far.tm_mday = 1;
    EXPECT_THROW(util::tm_to_time_point(far), std::runtime_error);
}

TEST_P(UtilCalendar, FormattingIsUtc) {
    // The last argument is the buffer size including the terminator: ten characters of date need
    // 11.
    EXPECT_EQ(util::epoch_to_time(0, "%Y-%m-%d", 11), "1970-01-01");
    EXPECT_EQ(util::epoch_to_time(0, "%Y-%m-%d", 10), "") << "no room for the terminator";
    EXPECT_EQ(util::epoch_to_time(0, "%Y-%m-%d", 0), "");
    EXPECT_EQ(util::epoch_to_time(1719835200, "%H:%M", 16), "12:00");
    EXPECT_EQ(util::utc_date_time_text(0), "1970-01-01 00:00:00");
    EXPECT_EQ(util::utc_date_time_text(2147483648), "2038-01-19 03:14:08") << "past 2^31 s";
    EXPECT_EQ(util::utc_date_time_text(4102444799), "2099-12-31 23:59:59");

    EXPECT_EQ(util::gmtime(1704067200, "%Y-%m-%d %H:%M:%S"), "2024-01-01 00:00:00");
    // The 999 ms are cut off, not rounded up, so the seconds stay "00".
    EXPECT_EQ(
        util::gmtime(system_clock::time_point(std::chrono::milliseconds(1704067200999)), "%S"),
        "00")
        << "a time point counts by its whole seconds";

    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    EXPECT_EQ(util::gmtime(0, "%Y"), std::to_string(utc.tm_year + 1900)) << "0 means now";
    EXPECT_THROW(util::gmtime(1, ""), std::runtime_error) << "an empty result";

    // The first second of 29 February, and below it the last second of 2023: a local date would be
    // a day early west of UTC in the first case and a day late east of it in the second.
    EXPECT_EQ(util::get_year_month_day(1709164800), (util::Date{2024, 2, 29}));
    EXPECT_EQ(util::get_year_month_day(1704067199), (util::Date{2023, 12, 31}));
    EXPECT_EQ(util::get_year_month_day(system_clock::time_point(std::chrono::seconds(86400))),
              (util::Date{1970, 1, 2}));
}

TEST_P(UtilCalendar, PlaybackNames) {
    EXPECT_EQ(util::playback_filename(0), "0000Z.zlib");
    // 45296 is 12 * 3600 + 34 * 60 + 56. Seconds 56 and 59 put "50" after the Z, while 0 and 5 add
    // nothing.
    EXPECT_EQ(util::playback_filename(45296), "1234Z50.zlib");  // 12:34:56
    EXPECT_EQ(util::playback_filename(45245), "1234Z.zlib");    // 12:34:05
    // The last second of a day in 2024: the file name depends on the time of day alone, and the
    // date appears only in the path below.
    EXPECT_EQ(util::playback_filename(1704067200 + 86399), "2359Z50.zlib");
    EXPECT_EQ(util::playback_path(1704067200 + 45296, "/var/raw"),
              "/var/raw/2024/01/01/1234Z50.zlib");
}

// These rules work on plain numbers, so they run once and not in each zone.
TEST(UtilCalendarRules, NextDateAndLeapYears) {
    struct Case {
        util::Date day;
        util::Date next;
        const char* what;
    };
    const Case cases[] = {
        {{2024, 2, 28}, {2024, 2, 29}, "leap year February"},
        {{2024, 2, 29}, {2024, 3, 1}, "leap day"},
        {{2023, 2, 28}, {2023, 3, 1}, "common year February"},
        {{2024, 12, 31}, {2025, 1, 1}, "new year"},
        {{2024, 4, 30}, {2024, 5, 1}, "30-day month"},
        {{2024, 1, 30}, {2024, 1, 31}, "31-day month keeps going"},
        {{2024, 7, 15}, {2024, 7, 16}, "mid-month"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::get_next_date(c.day.year, c.day.month, c.day.day), c.next) << c.what;
    }
    // December carries into the next year, as the new year row above does for whole dates.
    EXPECT_EQ(util::get_next_month(2024, 12), (util::YearMonth{2025, 1}));
    EXPECT_EQ(util::get_next_month(2024, 5), (util::YearMonth{2024, 6}));
    // A century year is a leap year only when 400 divides it, which separates 1900 from 2000.
    EXPECT_FALSE(util::is_leap_year(1900));
    EXPECT_TRUE(util::is_leap_year(2000));
    EXPECT_TRUE(util::is_leap_year(2024));
    EXPECT_FALSE(util::is_leap_year(2023));
}

}  // namespace
