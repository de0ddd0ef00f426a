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
std::uint64_t read_counter48(const std::uint8_t* timestamp);

// The system clock's time of day.
ReceiverTime local_receiver_time(std::chrono::system_clock::time_point now);

// A free-running 12 MHz counter turned into time of day: the counter is anchored on the system
// clock's second of day at the first frame, and again whenever it goes back.
class Counter12MHz {
public:
    void reset() {
        m_anchor_counter = 0;
        m_anchor_seconds = 0;
    }
    ReceiverTime convert(std::uint64_t counter, std::int64_t system_seconds, std::uint8_t kind);

private:
    std::uint64_t m_anchor_counter = 0;
    std::uint64_t m_anchor_seconds = 0;
};

// A Radarcape GPS stamp (18 bits of seconds of day, 30 bits of nanoseconds) as nanoseconds of
// day. Until the receiver says its stamps count the current second (`counts_current_second`),
// they run one second ahead.
std::int64_t gps_stamp_nanoseconds(const std::uint8_t* timestamp, bool counts_current_second);

// The stamp as time of day, or nothing when it lies outside a day.
std::optional<ReceiverTime> gps_receiver_time(const std::uint8_t* timestamp,
                                              bool counts_current_second);

}  // namespace kivo::decoder
