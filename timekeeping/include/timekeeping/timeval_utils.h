// Adds and subtracts timevals through 64-bit microseconds, so nothing overflows.

#pragma once

// Timeval arithmetic.

#include <sys/time.h>

#include <cstdint>

// Timeval arithmetic on signed 64-bit microseconds. Results are normalised by quotient and
// remainder of the microsecond total by 1,000,000, both truncated toward zero.
namespace timekeeping::utils {

std::int64_t timevalToMicroseconds(const timeval& time);
timeval microsecondsToTimeval(std::int64_t microseconds);

timeval operator+(const timeval& time, std::int64_t microseconds);
timeval operator-(const timeval& time, std::int64_t microseconds);
timeval operator-(const timeval& a, const timeval& b);

}  // namespace timekeeping::utils
