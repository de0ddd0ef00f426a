// Age and vote rules that decide which record values are fresh enough to feed.

#pragma once

// The freshness rules of the feed payload: ages of record values against the record's last
// message time, and the votes over sample rings. All time arithmetic is signed 64-bit: seconds
// times 10^9 overflows 32 bits, and a cut-off below a time of 0 must stay negative.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "libdecode/aircraft.h"

namespace kivo::decoder::feed {

inline constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// The record's own clock: its last message time t, with its microseconds, and the update
// second of each mask bit.
class RecordTime {
public:
    explicit RecordTime(const libdecode::sAircraft& aircraft)
        : m_update_time(aircraft.update_time),
          m_seconds(aircraft.last_message_time.tv_sec),
          m_microseconds(aircraft.last_message_time.tv_usec) {}

    std::int64_t seconds() const { return m_seconds; }
    std::int64_t ns() const { return m_seconds * kNsPerSecond + m_microseconds * 1000; }
    std::uint64_t msec() const {
        return static_cast<std::uint64_t>(m_seconds * 1000 + m_microseconds / 1000);
    }

    std::int64_t updated_at(unsigned bit) const { return m_update_time[bit]; }
    std::int64_t age(unsigned bit) const { return m_seconds - updated_at(bit); }
    bool within(unsigned bit, std::int64_t seconds) const { return age(bit) <= seconds; }

private:
    const std::array<std::uint32_t, 64>& m_update_time;
    std::int64_t m_seconds;
    std::int64_t m_microseconds;
};

// How far samples may stray from the newest one and how old they may be to vote for it.
struct VoteRule {
    std::int64_t tolerance;
    std::int64_t window_seconds;
};

// The newest sample, when at least three of the samples the ring holds (the newest included)
// lie within the tolerance of it and were received within the window before `now_ns`.
template <typename T, std::size_t N>
std::optional<T> ring_vote(const libdecode::sSampleRing<T, N>& ring, VoteRule rule,
                           std::int64_t now_ns) {
    constexpr std::uint32_t kMinSamples = 3;
    constexpr int kMinVotes = 3;
    if (ring.pushes < kMinSamples) {
        return std::nullopt;
    }
    const std::int64_t newest = ring.nth_newest(0).value;
    const std::int64_t oldest_ns = now_ns - rule.window_seconds * kNsPerSecond;
    int votes = 0;
    for (std::size_t k = 0; k < ring.filled(); ++k) {
        const auto& sample = ring.nth_newest(k);
        if (std::abs(sample.value - newest) <= rule.tolerance && sample.time >= oldest_ns) {
            ++votes;
        }
    }
    return votes >= kMinVotes ? std::optional<T>(ring.nth_newest(0).value) : std::nullopt;
}

// The newest sample, when the ring is full and every sample holds it, received within the
// window: an identity code is sent only once it has settled.
template <typename T, std::size_t N>
std::optional<T> ring_unanimous(const libdecode::sSampleRing<T, N>& ring,
                                std::int64_t window_seconds, std::int64_t now_ns) {
    if (ring.pushes < N) {
        return std::nullopt;
    }
    const T newest = ring.nth_newest(0).value;
    const std::int64_t oldest_ns = now_ns - window_seconds * kNsPerSecond;
    for (const auto& sample : ring.samples) {
        if (sample.value != newest || sample.time < oldest_ns) {
            return std::nullopt;
        }
    }
    return newest;
}

// Degrees truncated toward zero into an unsigned field; a negative value wraps as its signed
// integer would, rather than being undefined.
inline std::uint32_t truncated_unsigned(float value) {
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(value));
}

}  // namespace kivo::decoder::feed
