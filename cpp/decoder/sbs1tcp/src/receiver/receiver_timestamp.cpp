#include <sbs1tcp/receiver/receiver_timestamp.h>

namespace kivo::decoder {

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr std::uint64_t kSecondsPerDay = 86400;

}  // namespace

ReceiverTime local_receiver_time(std::chrono::system_clock::time_point now) {
    const auto since_epoch = now.time_since_epoch();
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
    m_anchor_seconds = static_cast<std::uint64_t>(((system_seconds % day) + day) % day);
}

std::int64_t gps_stamp_nanoseconds(const std::uint8_t* timestamp, bool counts_current_second) {
    const std::int64_t seconds = (std::int64_t{timestamp[0]} << 10) |
                                 (std::int64_t{timestamp[1]} << 2) | (timestamp[2] >> 6);
    const std::int64_t nanoseconds = ((std::int64_t{timestamp[2]} & 0x3F) << 24) |
                                     (std::int64_t{timestamp[3]} << 16) |
                                     (std::int64_t{timestamp[4]} << 8) | timestamp[5];
    const std::int64_t total = seconds * kNanosecondsPerSecond + nanoseconds;
    return counts_current_second ? total : total - kNanosecondsPerSecond;
}

std::optional<ReceiverTime> gps_receiver_time(const std::uint8_t* timestamp,
                                              bool counts_current_second) {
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
