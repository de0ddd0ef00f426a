// The wait on one descriptor that a time-out or a stop request ends.

#pragma once

#include <chrono>
#include <optional>

namespace kivo::libcommon {
class StopSignal;
}

namespace libcommon_impl {

// Waits on a monotonic clock until `fd` shows one of `events` (POLLIN, POLLOUT), the time runs
// out, or the stop signal (or one it follows) fires. `timeout` empty waits without a limit of
// its own; `fd` -1 waits for the stop or the time-out alone.
// 1 ready, 0 timed out, -1 failed (errno kept; ECANCELED when stopped).
int wait_fd(int fd, short events, std::optional<std::chrono::milliseconds> timeout,
            const kivo::libcommon::StopSignal* stop);

// The time left until `deadline`, never negative.
std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline);

}  // namespace libcommon_impl
