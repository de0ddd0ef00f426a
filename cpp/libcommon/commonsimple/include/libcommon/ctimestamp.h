#pragma once

// Packed timestamps: a time of day and a record count in one 32-bit word.

#include <sys/time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// A time of day (UTC seconds since midnight and milliseconds) with a small record count, and its
// packed 32-bit wire form:
//   bits  0..5   count, low 6 bits
//   bits  6..13  milliseconds bits 1..8 (2 ms resolution)
//   bits 14..30  seconds of the day
//   bit  31      milliseconds bit 9
// On the wire the packed value is little-endian.
class ctimestamp {
public:
    using time_point = std::chrono::sys_time<std::chrono::nanoseconds>;

    static constexpr std::uint32_t kSecondsPerDay = 86400;
    static constexpr std::size_t kPackedSize = 4;

    ctimestamp() = default;
    // A packed value of 0 is the empty, invalid stamp.
    explicit ctimestamp(std::uint32_t packed);
    ctimestamp(std::uint32_t seconds, std::uint32_t milliseconds, std::uint32_t count);
    ctimestamp(time_point when, std::uint32_t count);

    // Leaves the valid flag as it is.
    void setTimeOfDay(const timeval& tv);
    void setTimeOfDay(std::int64_t seconds, std::uint32_t milliseconds);
    // Seconds since the epoch; a value that is not finite clears the stamp.
    void setTimeOfDay(double seconds);
    void setCount(std::uint32_t count) { m_count = count; }
    void reset();
    void unpack(std::uint32_t packed);

    std::uint32_t getSeconds() const { return m_seconds; }
    std::uint32_t getMilliseconds() const { return m_milliseconds; }
    std::uint32_t getCount() const { return m_count; }
    bool isValid() const { return m_valid; }
    std::uint32_t getPacked() const;

    void writePacked(std::span<std::uint8_t, kPackedSize> out) const;
    static ctimestamp readPacked(std::span<const std::uint8_t, kPackedSize> in);

    // The stamp placed near `now`: on now's day when it is not later in the day than now; on the
    // day before when now is less than `window` seconds past midnight; otherwise zero.
    double getTimeOfDayDouble(std::int64_t now, std::uint32_t window) const;
    timeval getTimeOfDayTimeval(std::int64_t now, std::uint32_t window) const;
    time_point getTime(time_point now, std::uint32_t window) const;

private:
    // Seconds since the epoch of the stamp's whole second near `now`, or nothing.
    std::optional<std::int64_t> placeNear(std::int64_t now, std::uint32_t window) const;
    void updateValid() { m_valid = m_seconds != 0 || m_milliseconds != 0; }

    std::uint32_t m_seconds = 0;
    std::uint32_t m_milliseconds = 0;
    std::uint32_t m_count = 0;
    bool m_valid = false;
};
