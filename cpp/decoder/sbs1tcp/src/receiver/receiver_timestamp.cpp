// Local time of day and the free-running 12 MHz counter's anchoring.

#include <sbs1tcp/receiver/receiver_timestamp.h>

namespace kivo::decoder {

namespace {

// Splits system time into UTC second of the day and nanoseconds, and ties a counter value to a
// second of the day.
constexpr std::uint64_t kSecondsPerDay = 86400;

}  // namespace

ReceiverTime local_receiver_time(std::chrono::system_clock::time_point now) {
    const auto since_epoch = now.time_since_epoch();
    // Rounding down keeps the remainder positive before 1970 too: -0.25 s becomes second -1 plus
    // 750000 microseconds.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds);
    const std::int64_t day_seconds = seconds.count() % static_cast<std::int64_t>(kSecondsPerDay);
    return {
        static_cast<std::uint32_t>(day_seconds < 0 ? day_seconds + kSecondsPerDay : day_seconds),
        static_cast<std::uint32_t>(micros.count() * 1000), timestamp_kind::kLocalSystem};
}

void Counter12MHz::anchor(std::uint64_t counter, std::int64_t system_seconds) {
    const auto day = static_cast<std::int64_t>(kSecondsPerDay);
    m_anchor_counter = counter;
    m_second_start = kNoSecond;
    // The second modulo brings negative input into the day: -1 % 86400 is -1, and adding 86400
    // gives 86399.
    m_anchor_seconds = static_cast<std::uint64_t>(((system_seconds % day) + day) % day);
}

}  // namespace kivo::decoder
