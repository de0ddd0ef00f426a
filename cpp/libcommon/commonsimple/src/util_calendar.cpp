// UTC calendar arithmetic, and conversions between texts, tm fields and times.

#include "libcommon/util_calendar.h"

#include "libcommon/console_logger.h"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>
#include <vector>

namespace util {
namespace {

using std::chrono::system_clock;

// Converts between second counts since the epoch, UTC calendar fields and formatted text, and
// steps dates forward by a day or a month. Time points are first cut to whole seconds and then
// follow the same path as integer times, through utc_fields and, for text, strftime. Parsing goes
// the other way: strptime fills a zeroed tm, which timegm reads as UTC. Failures surface
// differently: a date comes back as zeros, some functions return an empty string or 0, and others
// throw std::runtime_error.
std::int64_t whole_seconds(system_clock::time_point tp) {
    return std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count();
}

// gmtime_r on a 64-bit second count; false where time_t cannot hold it or the
// year does not fit.
bool utc_fields(std::int64_t t, std::tm& out) {
    // Where time_t is narrower than 64 bits, the cast below would cut a large count to a different
    // time, so it is refused first.
    if (t < std::numeric_limits<time_t>::min() || t > std::numeric_limits<time_t>::max()) {
        return false;
    }
    const auto tt = static_cast<time_t>(t);
    return gmtime_r(&tt, &out) != nullptr;
}

}  // namespace

Date get_year_month_day(std::int64_t t) {
    std::tm tm{};
    if (!utc_fields(t, tm)) {
        // All zeros marks a failed conversion; a real date has month and day of at least 1.
        return Date{0, 0, 0};
    }
    // tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 1 becomes 2024 and
    // 2.
    return Date{static_cast<std::uint16_t>(tm.tm_year + 1900),
                static_cast<std::uint8_t>(tm.tm_mon + 1), static_cast<std::uint8_t>(tm.tm_mday)};
}

Date get_year_month_day(system_clock::time_point tp) {
    return get_year_month_day(whole_seconds(tp));
}

bool is_leap_year(unsigned short year) {
    // Century years are leap only when divisible by 400: 2000 is, 1900 is not, 2024 passes on the
    // first two tests.
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

YearMonth get_next_month(unsigned short year, unsigned char month) {
    if (month == 12) {
        return YearMonth{static_cast<std::uint16_t>(year + 1), 1};
    }
    return YearMonth{year, static_cast<std::uint8_t>(month + 1)};
}

Date get_next_date(unsigned short year, unsigned char month, unsigned char day) {
    const auto next_day = [&] { return Date{year, month, static_cast<std::uint8_t>(day + 1)}; };
    unsigned char last_day;
    switch (month) {
        case 1:
        case 3:
        case 5:
        case 7:
        case 8:
        case 10:
        case 12:
            last_day = 31;
            break;
        case 2:
            last_day = is_leap_year(year) ? 29 : 28;
            break;
        default:  // the 30-day months and invalid numbers alike
            last_day = 30;
            break;
    }
    // Only the month's exact last day rolls over: 30 April gives 1 May, and 31 December reaches 1
    // January of the next year through get_next_month.
    if (day != last_day) {
        return next_day();
    }
    const YearMonth next = get_next_month(year, month);
    return Date{next.year, next.month, 1};
}

// Taken by value because timegm normalises the fields of the struct it is given.
system_clock::time_point tm_to_time_point(std::tm tm) {
    const time_t seconds = timegm(&tm);
    // Beyond about 292 years from the epoch the nanosecond count would overflow.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    // timegm reports failure as -1, which is also the count for 23:59:59 on 31 December 1969, so
    // that second is refused as well.
    if (seconds == static_cast<time_t>(-1) || seconds > kLimit || seconds < -kLimit) {
        throw std::runtime_error("Cannot convert struct tm to time_point");
    }
    return system_clock::time_point(std::chrono::seconds(seconds));
}

system_clock::time_point strptime_to_time_point(const std::string& text, const char* format) {
    std::tm tm{};
    // strptime sets only the fields the format names, so the zeroed tm supplies the rest. Text
    // left over after the format is accepted here, unlike in time_to_epoch.
    if (strptime(text.c_str(), format, &tm) == nullptr) {
        throw std::runtime_error(fmt::format("Failed to parse time {}", text));
    }
    return tm_to_time_point(tm);
}

std::int64_t time_to_epoch(const char* text, const char* format, unsigned int length) {
    std::tm tm{};
    const char* end = strptime(text, format, &tm);
    // The format must consume exactly length characters. A failed parse returns null and ends here
    // too, so 0 means either failure or the epoch itself.
    if (end != text + length) {
        return 0;
    }
    // timegm reads the fields as UTC directly; mktime minus the zone's offset
    // goes wrong where the zone's offset has changed over the years.
    const time_t t = timegm(&tm);
    return t == static_cast<time_t>(-1) ? 0 : static_cast<std::int64_t>(t);
}

std::string epoch_to_time(std::int64_t t, const char* format, unsigned int size) {
    std::tm tm{};
    if (!utc_fields(t, tm) || size == 0) {
        return {};
    }
    std::vector<char> buffer(size, 0);
    // size includes the terminating null. strftime returns 0 when the result does not fit, which
    // yields an empty string and not a shortened one.
    const std::size_t n = strftime(buffer.data(), buffer.size(), format, &tm);
    return std::string(buffer.data(), n);
}

std::string utc_date_time_text(std::int64_t t) {
    return epoch_to_time(t, "%Y-%m-%d %H:%M:%S", 32);
}

std::string gmtime(std::int64_t t, const char* format) {
    // Zero stands for the current time, so the epoch itself cannot be formatted through this
    // function.
    if (t == 0) {
        t = static_cast<std::int64_t>(time(nullptr));
    }
    std::tm tm{};
    if (!utc_fields(t, tm)) {
        kivo::libcommon::error("gmtime_t({}) failed", t);
        throw std::runtime_error("gmtime - gmtime_r failed");
    }
    char buffer[64];
    const std::size_t n = strftime(buffer, sizeof buffer, format, &tm);
    if (n == 0) {
        throw std::runtime_error("gmtime - strftime failed");
    }
    return std::string(buffer, n);
}

std::string gmtime(system_clock::time_point tp, const char* format) {
    return gmtime(whole_seconds(tp), format);
}

std::string event_time_string(system_clock::time_point tp) {
    return gmtime(tp, "%FT%TZ");
}

std::string playback_filename(std::int64_t t) {
    const std::int64_t s = t % 86400;
    const std::int64_t hour = s / 3600;
    const std::int64_t minute = s % 3600 / 60;
    // Seconds are rounded down to a multiple of ten: 45296 is 12:34:56, so 56 becomes 50 and the
    // name is 1234Z50.zlib. Seconds 0 to 9 leave the part after Z out.
    const std::int64_t ten = s % 60 / 10 * 10;
    if (ten == 0) {
        return fmt::format("{:02d}{:02d}Z.zlib", hour, minute);
    }
    return fmt::format("{:02d}{:02d}Z{:02d}.zlib", hour, minute, ten);
}

std::string playback_path(std::int64_t t, const std::string& base) {
    return fmt::format("{}/{}/{}", base, gmtime(t, "%Y/%m/%d"), playback_filename(t));
}

}  // namespace util
