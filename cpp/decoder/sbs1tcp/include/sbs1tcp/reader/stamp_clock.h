// Which clock the reader's stamps come from, so the aircraft table is aged on it.

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace kivo::decoder {

// The clock of the reader's stamps: the program clock, or the receiver's GPS time from the
// reader's first GPS stamp that no clock synchronised for GPS time judged until the clock counts
// as synchronised. The receiver's time is kept as its offset from the steady clock, so it reads as
// the newest such stamp plus the steady time since, and goes on while the receiver is silent or
// its GPS time is lost. One word, written by the reader and read by the processing thread once a
// turn and by the MLAT thread at each time-reference exchange: no lock on any path.
class StampClock {
public:
    using Steady = std::chrono::steady_clock;

    // The reader stamped a frame with GPS time, `stamp_us` microseconds since 1970, unjudged, at
    // the steady time `at`.
    void took_receiver_time(std::int64_t stamp_us, Steady::time_point at) {
        m_offset_us.store(stamp_us - microseconds(at), std::memory_order_relaxed);
    }
    // The reader stamped a frame from the program clock, or with GPS time the clock judged.
    void took_program_time() {
        // Most frames land here: a load of the reader's own word, no store.
        if (m_offset_us.load(std::memory_order_relaxed) != kProgramClock) {
            m_offset_us.store(kProgramClock, std::memory_order_relaxed);
        }
    }
    // The receiver's time at the steady time `now`, in whole seconds since 1970, while the newest
    // stamp was the receiver's; none while it was the program clock's.
    std::optional<std::int64_t> receiver_seconds(Steady::time_point now) const {
        const std::int64_t offset = m_offset_us.load(std::memory_order_relaxed);
        if (offset == kProgramClock) {
            return std::nullopt;
        }
        const std::int64_t us = offset + microseconds(now);
        return us / kMicrosecondsPerSecond - (us % kMicrosecondsPerSecond < 0 ? 1 : 0);
    }
    // The receiver's time less the steady clock's, in microseconds, while the newest stamp was
    // the receiver's (add the steady time since its epoch, in microseconds, for the receiver's
    // time to the microsecond); none while it was the program clock's.
    std::optional<std::int64_t> receiver_offset_us() const {
        const std::int64_t offset = m_offset_us.load(std::memory_order_relaxed);
        if (offset == kProgramClock) {
            return std::nullopt;
        }
        return offset;
    }

private:
    static constexpr std::int64_t kProgramClock = std::numeric_limits<std::int64_t>::min();
    static constexpr std::int64_t kMicrosecondsPerSecond = 1'000'000;

    static std::int64_t microseconds(Steady::time_point t) {
        return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    }

    std::atomic<std::int64_t> m_offset_us{kProgramClock};
};

}  // namespace kivo::decoder
