// Turns a receiver's timestamp bytes into time of day, for each kind of receiver clock.

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kivo::decoder {

// Which clock produced a frame's receiver timestamp (`ModeSMessage::timestamp_kind`).
namespace timestamp_kind {
constexpr std::uint8_t kLocalSystem = 2;
constexpr std::uint8_t kSbs1 = 3;
constexpr std::uint8_t kBeastCounterFromChild = 10;
constexpr std::uint8_t kBeastCounter = 11;
constexpr std::uint8_t kGpsNanoseconds = 20;
}  // namespace timestamp_kind

struct ReceiverTime {
    std::uint32_t seconds_of_day = 0;
    std::uint32_t nanoseconds = 0;
    std::uint8_t kind = 0;

    bool operator==(const ReceiverTime&) const = default;
};

// The 48-bit big-endian counter of a frame's six timestamp bytes.
inline std::uint64_t read_counter48(const std::uint8_t* timestamp) {
    return std::uint64_t{timestamp[0]} << 40 | std::uint64_t{timestamp[1]} << 32 |
           std::uint64_t{timestamp[2]} << 24 | std::uint64_t{timestamp[3]} << 16 |
           std::uint64_t{timestamp[4]} << 8 | timestamp[5];
}

// The system clock's time of day.
ReceiverTime local_receiver_time(std::chrono::system_clock::time_point now);

// A free-running 12 MHz counter turned into time of day: the counter is anchored on the system
// clock's second of day at the first frame, and again whenever it goes back.
class Counter12MHz {
public:
    void reset() {
        m_anchor_counter = 0;
        m_anchor_seconds = 0;
        m_second_start = kNoSecond;
    }
    // Whether `counter` needs a new anchor: at the first frame and whenever the counter went back.
    bool needs_anchor(std::uint64_t counter) const {
        return m_anchor_counter == 0 || counter < m_anchor_counter;
    }
    void anchor(std::uint64_t counter, std::int64_t system_seconds);
    // Inline: it runs for every frame of a Beast receiver. The second a frame falls in is
    // kept, so the frames that follow within it need no division.
    ReceiverTime convert(std::uint64_t counter, std::uint8_t kind) {
        constexpr std::uint64_t kTicksPerSecond = 12'000'000;
        if (counter < m_second_start || counter - m_second_start >= kTicksPerSecond) {
            const std::uint64_t ticks = counter - m_anchor_counter;
            m_second_start = counter - ticks % kTicksPerSecond;
            m_second_of_day =
                static_cast<std::uint32_t>((m_anchor_seconds + ticks / kTicksPerSecond) % 86400);
        }
        // 83 1/3 ns a tick, rounded to the nearest nanosecond. A tick count times 1000/12 is
        // never within 1/6 ns of a half, so this equals rounding ticks x 83.333333333.
        const auto nanoseconds =
            static_cast<std::uint32_t>(((counter - m_second_start) * 1000 + 6) / 12);
        return {m_second_of_day, nanoseconds, kind};
    }

private:
    static constexpr std::uint64_t kNoSecond = ~std::uint64_t{0};

    std::uint64_t m_anchor_counter = 0;
    std::uint64_t m_anchor_seconds = 0;
    std::uint64_t m_second_start = kNoSecond;  // counter value where the kept second began
    std::uint32_t m_second_of_day = 0;
};

// A Radarcape GPS stamp (18 bits of seconds of day, 30 bits of nanoseconds) as nanoseconds of
// day. Until the receiver says its stamps count the current second (`counts_current_second`),
// they run one second ahead.
inline std::int64_t gps_stamp_nanoseconds(const std::uint8_t* timestamp,
                                          bool counts_current_second) {
    constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
    const std::int64_t seconds = (std::int64_t{timestamp[0]} << 10) |
                                 (std::int64_t{timestamp[1]} << 2) | (timestamp[2] >> 6);
    const std::int64_t nanoseconds = ((std::int64_t{timestamp[2]} & 0x3F) << 24) |
                                     (std::int64_t{timestamp[3]} << 16) |
                                     (std::int64_t{timestamp[4]} << 8) | timestamp[5];
    const std::int64_t total = seconds * kNanosecondsPerSecond + nanoseconds;
    return counts_current_second ? total : total - kNanosecondsPerSecond;
}

// The stamp as time of day, or nothing when it lies outside a day. Inline: it runs for every
// frame of a GPS receiver, and a call returns the optional through memory.
inline std::optional<ReceiverTime> gps_receiver_time(const std::uint8_t* timestamp,
                                                     bool counts_current_second) {
    constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
    constexpr std::uint64_t kSecondsPerDay = 86400;
    const std::int64_t total = gps_stamp_nanoseconds(timestamp, counts_current_second);
    const auto seconds = static_cast<std::uint64_t>(total / kNanosecondsPerSecond);
    const auto nanoseconds = static_cast<std::uint64_t>(total % kNanosecondsPerSecond);
    // 86400 itself stays accepted: a leap second's stamp reads 23:59:60.
    if (nanoseconds > static_cast<std::uint64_t>(kNanosecondsPerSecond) ||
        seconds > kSecondsPerDay) {
        return std::nullopt;
    }
    return ReceiverTime{static_cast<std::uint32_t>(seconds),
                        static_cast<std::uint32_t>(nanoseconds), timestamp_kind::kGpsNanoseconds};
}

}  // namespace kivo::decoder
