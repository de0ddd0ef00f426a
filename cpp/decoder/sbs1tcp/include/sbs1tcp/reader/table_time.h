// The time the ages of the reader's stamps are judged on, for each thread that judges them.

#pragma once

#include <cstdint>

#include <sbs1tcp/reader/stamp_clock.h>

namespace kivo::decoder {

// The aircraft table's time in whole seconds since 1970: the receiver's time at the steady time
// `steady_now` while the stamp clock holds it, else `program_seconds`, the caller's own reading
// of the program clock. No stamp clock (nothing stamps with a receiver's time) reads as the
// program clock. Each thread reads it with its own clocks, so none reads another's members.
inline std::int64_t table_seconds(const StampClock* stamps,
                                  StampClock::Steady::time_point steady_now,
                                  std::int64_t program_seconds) {
    if (stamps != nullptr) {
        if (const auto receiver = stamps->receiver_seconds(steady_now)) {
            return *receiver;
        }
    }
    return program_seconds;
}

}  // namespace kivo::decoder
