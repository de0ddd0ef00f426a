#pragma once

// Calendar dates and times in UTC.

#include <chrono>
#include <compare>
#include <cstdint>
#include <ctime>
#include <string>

// UTC date and time helpers. Seconds since the epoch are 64-bit, so dates past
// 2038 work on 32-bit targets too.
namespace util {

struct Date {
    std::uint16_t year;
    std::uint8_t month;  // 1 to 12
    std::uint8_t day;    // 1 to 31
    friend bool operator==(const Date&, const Date&) = default;
};

struct YearMonth {
    std::uint16_t year;
    std::uint8_t month;
    friend bool operator==(const YearMonth&, const YearMonth&) = default;
};

// The UTC date of t; all fields 0 when t has no calendar date.
Date get_year_month_day(std::int64_t t);
Date get_year_month_day(std::chrono::system_clock::time_point tp);

bool is_leap_year(unsigned short year);
YearMonth get_next_month(unsigned short year, unsigned char month);
// The following day; nothing is validated.
Date get_next_date(unsigned short year, unsigned char month, unsigned char day);

// The fields read as UTC. Throws std::runtime_error
// "Cannot convert struct tm to time_point".
std::chrono::system_clock::time_point tm_to_time_point(std::tm tm);
// Parses text with a strptime format (text after the parsed part is ignored)
// and reads it as UTC; throws std::runtime_error "Failed to parse time <text>".
std::chrono::system_clock::time_point strptime_to_time_point(const std::string& text,
                                                             const char* format);

// The UTC time in text, parsed with a strptime format that must end exactly at
// text + length; 0 otherwise.
std::int64_t time_to_epoch(const char* text, const char* format, unsigned int length);

// strftime of t in UTC into size bytes; empty when it does not fit (or size
// is 0) or t has no calendar date.
std::string epoch_to_time(std::int64_t t, const char* format, unsigned int size);
// "2024-03-01 12:34:56", the form of the status file's UTC times; empty when t has no date.
std::string utc_date_time_text(std::int64_t t);

// strftime of t in UTC (up to 63 characters); a t of 0 means now. Throws
// std::runtime_error "gmtime - gmtime_r failed" or "gmtime - strftime failed".
std::string gmtime(std::int64_t t, const char* format);
std::string gmtime(std::chrono::system_clock::time_point tp, const char* format);

// For example 2024-03-01T12:34:56Z.
std::string event_time_string(std::chrono::system_clock::time_point tp);

// "HHMMZ.zlib", or "HHMMZss.zlib" with the seconds cut down to a multiple of
// 10 when that is not 0.
std::string playback_filename(std::int64_t t);
// base/YYYY/mm/dd/<playback_filename>.
std::string playback_path(std::int64_t t, const std::string& base);

}  // namespace util
