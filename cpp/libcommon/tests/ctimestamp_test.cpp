// The packed timestamps' bits, wire form, valid flag and placing near now across midnight.

#include "libcommon/ctimestamp.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>

namespace {

using namespace std::chrono_literals;

// 2024-03-10 00:00:00 UTC
constexpr std::int64_t kMidnight = 1710028800;

// Checks how ctimestamp reduces different time inputs to a second of the day, milliseconds and a
// count, packs them into 32 bits and later turns them back into a full date. The stamp carries no
// day, so the getters take the current time and a window after midnight to choose between today
// and yesterday. Tables of cases feed the same checks, and the valid flag is tested as state of
// its own beside the time fields.
ctimestamp::time_point at(std::chrono::nanoseconds since_epoch) {
    return ctimestamp::time_point{since_epoch};
}

// The count takes bits 0 to 5, millisecond bits 1 to 8 go to bits 6 to 13, the seconds to bits 14
// to 30, and millisecond bit 9 to bit 31. For 86399 s, 998 ms and count 5: 86399 << 14 is
// 0x545FC000, the low millisecond part (499 & 0xFF) << 6 is 0x3CC0, and bit 9 adds 0x80000000,
// which with the count gives 0xD45FFCC5.
TEST(CTimestamp, PacksFieldsIntoTheirBits) {
    struct Case {
        std::uint32_t seconds, milliseconds, count, packed, unpacked_ms, unpacked_count;
        const char* what;
    };
    const Case cases[] = {
        {86399, 998, 5, 0xD45FFCC5, 998, 5, "last second of the day, top millisecond bit set"},
        {0, 999, 0, 0x80003CC0, 998, 0, "odd milliseconds lose bit 0"},
        {0, 2, 0, 0x00000040, 2, 0, "lowest millisecond bit that travels"},
        {0, 512, 0, 0x80000000, 512, 0, "millisecond bit 9 goes to bit 31"},
        {1, 0, 63, 0x0000403F, 0, 63, "largest count"},
        {1, 0, 64, 0x00004000, 0, 0, "count beyond 6 bits is dropped"},
        {43200, 0, 1, 0x2A300001, 0, 1, "noon"},
    };
    for (const auto& c : cases) {
        const ctimestamp stamp(c.seconds, c.milliseconds, c.count);
        EXPECT_EQ(stamp.getPacked(), c.packed) << c.what;
        // Expected values are listed apart from the inputs because packing loses data: 999 ms
        // comes back as 998, and a count of 64 as 0.
        const ctimestamp back(c.packed);
        EXPECT_EQ(back.getSeconds(), c.seconds) << c.what;
        EXPECT_EQ(back.getMilliseconds(), c.unpacked_ms) << c.what;
        EXPECT_EQ(back.getCount(), c.unpacked_count) << c.what;
    }
}

// Unpacking wraps the seconds at a day, so 131071 becomes 44671, but leaves milliseconds above 999
// alone. The constructor taking separate fields would reduce 1022 ms to 22.
TEST(CTimestamp, UnpacksValuesTheConstructorsCannotMake) {
    struct Case {
        std::uint32_t packed, seconds, milliseconds, count;
        bool valid;
        const char* what;
    };
    const Case cases[] = {
        {0x80003FC0, 0, 1022, 0, true, "largest millisecond value"},
        {0x7FFFC000, 131071 % 86400, 0, 0, true, "largest seconds field wraps at a day"},
        {0x54600007, 0, 0, 7, false, "seconds field of exactly one day is midnight"},
        {0x0000003F, 0, 0, 63, false, "count only: no time, so not valid"},
    };
    for (const auto& c : cases) {
        const ctimestamp stamp(c.packed);
        EXPECT_EQ(stamp.getSeconds(), c.seconds) << c.what;
        EXPECT_EQ(stamp.getMilliseconds(), c.milliseconds) << c.what;
        EXPECT_EQ(stamp.getCount(), c.count) << c.what;
        EXPECT_EQ(stamp.isValid(), c.valid) << c.what;
    }
    // 1022 ms survives packed -> unpack -> pack.
    EXPECT_EQ(ctimestamp(0x80003FC0).getPacked(), 0x80003FC0u);
}

TEST(CTimestamp, WireFormIsLittleEndian) {
    const ctimestamp stamp(86399, 998, 5);
    std::array<std::uint8_t, ctimestamp::kPackedSize> bytes{};
    stamp.writePacked(bytes);
    // The packed value 0xD45FFCC5 goes out lowest byte first.
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 4>{0xC5, 0xFC, 0x5F, 0xD4}));

    const auto back = ctimestamp::readPacked(bytes);
    EXPECT_EQ(back.getSeconds(), 86399u);
    EXPECT_EQ(back.getMilliseconds(), 998u);
    EXPECT_EQ(back.getCount(), 5u);
}

TEST(CTimestamp, ValidFlagFollowsTheTimeFields) {
    EXPECT_FALSE(ctimestamp().isValid());
    EXPECT_FALSE(ctimestamp(0u).isValid());
    EXPECT_FALSE(ctimestamp(0, 0, 5).isValid());
    EXPECT_TRUE(ctimestamp(0, 1, 0).isValid());
    // Validity is judged after the reduction: 86400 s and 1000 ms both become 0.
    EXPECT_FALSE(ctimestamp(86400, 1000, 0).isValid()) << "both fields reduce to zero";

    ctimestamp stamp(10, 0, 3);
    stamp.setCount(9);
    EXPECT_TRUE(stamp.isValid());
    stamp.setTimeOfDay(timeval{0, 0});
    // The flag can therefore be true while the time is zero; the setter taking seconds and
    // milliseconds, used next, works it out again.
    EXPECT_TRUE(stamp.isValid()) << "the timeval setter leaves the flag alone";
    stamp.setTimeOfDay(std::int64_t{0}, 0);
    EXPECT_FALSE(stamp.isValid());
    stamp.setTimeOfDay(std::int64_t{5}, 0);
    EXPECT_TRUE(stamp.isValid());
    stamp.reset();
    EXPECT_FALSE(stamp.isValid());
    EXPECT_EQ(stamp.getPacked(), 0u);
    EXPECT_EQ(stamp.getCount(), 0u);
}

TEST(CTimestamp, ConstructorsAndSettersReduceToTheTimeOfDay) {
    struct Case {
        ctimestamp stamp;
        std::uint32_t seconds, milliseconds;
        const char* what;
    };
    // Negative input rounds down to the day before, so -0.5 gives 86399 s and 500 ms. NaN gives a
    // zero time.
    auto from_double = [](double seconds) {
        ctimestamp t;
        t.setTimeOfDay(seconds);
        return t;
    };
    auto from_seconds = [](std::int64_t seconds, std::uint32_t ms) {
        ctimestamp t;
        t.setTimeOfDay(seconds, ms);
        return t;
    };
    auto from_timeval = [](time_t sec, suseconds_t usec) {
        ctimestamp t;
        t.setTimeOfDay(timeval{sec, usec});
        return t;
    };
    const Case cases[] = {
        {ctimestamp(86400 + 5, 1000 + 7, 0), 5, 7, "fields reduced modulo a day and a second"},
        {ctimestamp(at(std::chrono::seconds(kMidnight) + 45296s + 789123456ns), 0), 45296, 789,
         "time point: milliseconds truncated"},
        {ctimestamp(at(-1ns), 0), 86399, 999, "time point just before the epoch"},
        {from_double(static_cast<double>(kMidnight) + 45296.5), 45296, 500, "double"},
        {from_double(-0.5), 86399, 500, "negative double rounds down"},
        {from_double(1e300), 63360, 0, "huge double: exact remainder, no overflow"},
        {from_double(std::numeric_limits<double>::quiet_NaN()), 0, 0, "NaN clears the time"},
        {from_seconds(kMidnight + 3 * 86400 + 10, 1500), 10, 500, "seconds and milliseconds"},
        {from_seconds(-1, 0), 86399, 0, "negative seconds are the day before"},
        {from_timeval(kMidnight + 10, 999999), 10, 999, "timeval microseconds truncated"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.stamp.getSeconds(), c.seconds) << c.what;
        EXPECT_EQ(c.stamp.getMilliseconds(), c.milliseconds) << c.what;
    }
    // The full count stays in the object; only packing cuts it to 6 bits, which turns 99 into 35.
    EXPECT_EQ(ctimestamp(1, 0, 99).getCount(), 99u) << "count kept whole until packed";
    EXPECT_EQ(ctimestamp(1, 0, 99).getPacked() & 0x3F, 99u & 0x3F);
}

// A stamp not later than now's second of the day belongs to today. A later one belongs to
// yesterday, but only while now is less than the window past midnight; otherwise there is no
// result. With now at 100 s and a window of 300 s, stamp 86340 lands 60 s before midnight; with
// now at 300 s it is rejected, because the window's end is excluded.
TEST(CTimestamp, PlacesTheStampNearNowAcrossMidnight) {
    struct Case {
        std::int64_t now;  // seconds since the epoch
        std::uint32_t window;
        std::uint32_t stamp_seconds;
        std::int64_t expected;  // whole seconds since the epoch, 0 for none
        const char* what;
    };
    const Case cases[] = {
        {kMidnight + 100, 300, 86340, kMidnight - 60, "00:01:40, 23:59:00 is yesterday"},
        {kMidnight + 400, 300, 86340, 0, "00:06:40 is past the window"},
        {kMidnight + 100, 300, 60, kMidnight + 60, "00:01:00 is today"},
        {kMidnight + 100, 300, 100, kMidnight + 100, "stamp equal to now is today"},
        {kMidnight + 300, 300, 86340, 0, "now exactly at the window's end"},
        {kMidnight, 0, 86340, 0, "no window at all"},
        {kMidnight + 50000, 300, 50001, 0, "a second in the future midday"},
    };
    for (const auto& c : cases) {
        // The half second shows that only whole seconds are compared: a stamp of 100.5 s with now
        // at 100 s still counts as today.
        const ctimestamp stamp(c.stamp_seconds, 500, 0);
        const bool placed = c.expected != 0;

        const double d = stamp.getTimeOfDayDouble(c.now, c.window);
        // Exact comparison works because a whole second count of this size plus 0.5 has an exact
        // double form.
        EXPECT_EQ(d, placed ? static_cast<double>(c.expected) + 0.5 : 0.0) << c.what;

        const timeval tv = stamp.getTimeOfDayTimeval(c.now, c.window);
        EXPECT_EQ(tv.tv_sec, placed ? c.expected : 0) << c.what;
        EXPECT_EQ(tv.tv_usec, placed ? 500000 : 0) << c.what;

        // A fraction of a second on `now` changes nothing.
        const auto tp = stamp.getTime(at(std::chrono::seconds(c.now) + 999ms), c.window);
        EXPECT_EQ(tp, placed ? at(std::chrono::seconds(c.expected) + 500ms) : at(0ns)) << c.what;
    }
}

TEST(CTimestamp, TimePointGetterRoundsDownBeforeTheEpoch) {
    // Half a second before the epoch is 23:59:59.5 of the day before, not 00:00:00.
    const ctimestamp stamp(86399, 0, 0);
    // Rounding down puts now at second 86399, equal to the stamp, so it is placed at -1 s.
    // Rounding toward zero would make now midnight, and with a window of 0 the stamp would find no
    // place.
    EXPECT_EQ(stamp.getTime(at(-500ms), 0), at(-1s));
}

}  // namespace
