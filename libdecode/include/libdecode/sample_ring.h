// Keeps the last few reports of an aircraft's values with their times.

#pragma once

// Short histories of an aircraft's reported values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kivo::libdecode {

// One reported value with the receive time it came with. The time leads so that a value of
// up to 32 bits and the count share one 8-byte slot: 16 bytes a sample instead of 24, and the
// aircraft record carries 44 of them.
template <typename T>
struct sTimedSample {
    std::int64_t time = 0;  // nanoseconds since the Unix epoch (whole receive seconds x 1e9)
    T value{};
    std::uint32_t count = 0;  // reports this sample stands for; 1 except in the squawk history
};
static_assert(sizeof(sTimedSample<std::int32_t>) == 16);

// A short history of recent samples. A push increments `pushes` first and then writes slot
// (pushes mod N), so the newest sample sits in that slot and `pushes` == 0 means empty.
// Emptying the ring only resets `pushes`, so the slots keep stale values: read them through
// newest(), which knows an empty ring has no newest sample.
template <typename T, std::size_t N>
struct sSampleRing {
    static constexpr std::size_t kSlots = N;

    std::array<sTimedSample<T>, N> samples{};
    std::uint32_t pushes = 0;

    bool empty() const { return pushes == 0; }

    void push(T value, std::int64_t time, std::uint32_t count = 1) {
        ++pushes;
        samples[pushes % N] = {.time = time, .value = value, .count = count};
    }

    const sTimedSample<T>* newest() const { return empty() ? nullptr : &samples[pushes % N]; }
    sTimedSample<T>* newest() { return empty() ? nullptr : &samples[pushes % N]; }

    // How many slots hold a pushed sample (all of them once the ring has wrapped).
    std::size_t filled() const { return pushes < N ? pushes : N; }

    // The k-th newest sample, 0 being the newest; k < filled().
    const sTimedSample<T>& nth_newest(std::size_t k) const { return samples[(pushes - k) % N]; }
};

// A value that both ADS-B and Comm-B report. Decoders write one source's pair and `latest`;
// a reader that needs one answer takes the fresher pair.
template <typename T>
struct sDualSourceValue {
    struct Source {
        T value{};
        std::int64_t time = 0;  // nanoseconds since the Unix epoch
    };

    Source adsb;
    Source commb;
    std::optional<T> latest;  // from whichever source reported last

    void set_adsb(T value, std::int64_t time) {
        adsb = {value, time};
        latest = value;
    }
    void set_commb(T value, std::int64_t time) {
        commb = {value, time};
        latest = value;
    }
};

}  // namespace kivo::libdecode
