// Packs and unpacks the time-of-day stamps and sets them from the clock.

#include "libcommon/ctimestamp.h"

#include <algorithm>
#include <cmath>

namespace {

// Holds a time of day as seconds, milliseconds and a small count, and converts it to and from a
// 32-bit word, the clock types and absolute time. The word carries no date, so the getters that
// return an absolute time go through placeNear, which settles on today or yesterday relative to a
// given `now`. Seconds are reduced into a single day on the way in, whatever the source. When
// placeNear finds no fitting day, those getters return zero.
constexpr std::int64_t kDay = ctimestamp::kSecondsPerDay;
constexpr std::int64_t kNanosPerDay = kDay * 1'000'000'000;

// Second of the day, also for times before the epoch.
std::uint32_t secondOfDay(std::int64_t seconds) {
    const std::int64_t d = seconds % kDay;
    return static_cast<std::uint32_t>(d < 0 ? d + kDay : d);
}

}  // namespace

ctimestamp::ctimestamp(std::uint32_t packed) {
    // The zero word is not unpacked, so the members keep their defaults. Midnight with 0 ms and
    // count 0 packs to that same word.
    if (packed != 0) {
        unpack(packed);
    }
}

ctimestamp::ctimestamp(std::uint32_t seconds, std::uint32_t milliseconds, std::uint32_t count)
    : m_seconds(seconds % kSecondsPerDay), m_milliseconds(milliseconds % 1000), m_count(count) {
    updateValid();
}

ctimestamp::ctimestamp(time_point when, std::uint32_t count) : m_count(count) {
    std::int64_t ns = when.time_since_epoch().count() % kNanosPerDay;
    // The remainder takes the sign of the dividend: 1 ns before the epoch gives -1, which becomes
    // second 86399 and 999 ms of the day before.
    if (ns < 0) {
        ns += kNanosPerDay;
    }
    m_seconds = static_cast<std::uint32_t>(ns / 1'000'000'000);
    m_milliseconds = static_cast<std::uint32_t>(ns % 1'000'000'000 / 1'000'000);
    updateValid();
}

void ctimestamp::setTimeOfDay(const timeval& tv) {
    m_seconds = secondOfDay(tv.tv_sec);
    m_milliseconds = static_cast<std::uint32_t>(tv.tv_usec / 1000);
}

void ctimestamp::setTimeOfDay(std::int64_t seconds, std::uint32_t milliseconds) {
    m_seconds = secondOfDay(seconds);
    m_milliseconds = milliseconds % 1000;
    updateValid();
}

void ctimestamp::setTimeOfDay(double seconds) {
    if (!std::isfinite(seconds)) {
        m_seconds = 0;
        m_milliseconds = 0;
        updateValid();
        return;
    }
    const double whole = std::floor(seconds);
    // fmod keeps huge values in range before the conversion to an integer.
    double day = std::fmod(whole, static_cast<double>(kDay));
    // For -0.25 the floor is -1, so the day second is 86399 and the fraction below is 0.75, or 750
    // ms.
    if (day < 0) {
        day += kDay;
    }
    m_seconds = static_cast<std::uint32_t>(day) % kSecondsPerDay;
    // A tiny negative input such as -1e-20 has floor -1, and the difference rounds to exactly 1.0;
    // the cap turns that 1000 into 999.
    m_milliseconds =
        std::min<std::uint32_t>(static_cast<std::uint32_t>((seconds - whole) * 1000), 999);
    updateValid();
}

void ctimestamp::reset() {
    *this = ctimestamp();
}

void ctimestamp::unpack(std::uint32_t packed) {
    // 17 bits reach 131071, beyond the 86399 of a day, so a foreign word is wrapped into range.
    m_seconds = ((packed >> 14) & 0x1FFFF) % kSecondsPerDay;
    // Bit 9 of the milliseconds sits apart in the top bit and bit 0 is not stored, so 999 comes
    // back as 998.
    m_milliseconds = ((packed >> 31) << 9) | (((packed >> 6) & 0xFF) << 1);
    m_count = packed & 0x3F;
    updateValid();
}

std::uint32_t ctimestamp::getPacked() const {
    return (m_count & 0x3F) | (((m_milliseconds >> 1) & 0xFF) << 6) |
           ((m_seconds & 0x1FFFF) << 14) | (((m_milliseconds >> 9) & 1) << 31);
}

void ctimestamp::writePacked(std::span<std::uint8_t, kPackedSize> out) const {
    const std::uint32_t packed = getPacked();
    for (std::size_t i = 0; i < kPackedSize; ++i) {
        // Lowest byte first, whatever the byte order of the host; readPacked relies on the same
        // order.
        out[i] = static_cast<std::uint8_t>(packed >> (8 * i));
    }
}

ctimestamp ctimestamp::readPacked(std::span<const std::uint8_t, kPackedSize> in) {
    std::uint32_t packed = 0;
    for (std::size_t i = 0; i < kPackedSize; ++i) {
        packed |= static_cast<std::uint32_t>(in[i]) << (8 * i);
    }
    return ctimestamp(packed);
}

std::optional<std::int64_t> ctimestamp::placeNear(std::int64_t now, std::uint32_t window) const {
    const std::uint32_t d = secondOfDay(now);
    const std::int64_t midnight = now - d;
    if (m_seconds <= d) {
        return midnight + m_seconds;
    }
    // A stamp later in the day than `now` is taken from yesterday, shortly after midnight only.
    if (d < window) {
        return midnight - kDay + m_seconds;
    }
    return std::nullopt;
}

double ctimestamp::getTimeOfDayDouble(std::int64_t now, std::uint32_t window) const {
    const auto second = placeNear(now, window);
    if (!second) {
        return 0.0;
    }
    return static_cast<double>(*second) + m_milliseconds / 1000.0;
}

timeval ctimestamp::getTimeOfDayTimeval(std::int64_t now, std::uint32_t window) const {
    const auto second = placeNear(now, window);
    if (!second) {
        return timeval{0, 0};
    }
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(*second);
    tv.tv_usec = static_cast<suseconds_t>(m_milliseconds) * 1000;
    return tv;
}

ctimestamp::time_point ctimestamp::getTime(time_point now, std::uint32_t window) const {
    // Floor, not truncation, so that a `now` before the epoch still falls in the second that
    // contains it.
    const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
    const auto second = placeNear(now_seconds.time_since_epoch().count(), window);
    if (!second) {
        return time_point{};
    }
    return time_point{std::chrono::seconds(*second) + std::chrono::milliseconds(m_milliseconds)};
}
