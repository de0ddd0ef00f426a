// The wait on one descriptor that a time-out or a stop request ends.

#pragma once

#include <poll.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include "libcommon/stop_signal.h"

namespace libcommon_impl {

// The descriptors of a stop request and of those it follows, for a poll() of one's own.
class StopPoll {
public:
    explicit StopPoll(const kivo::libcommon::StopSignal* stop);
    // Copies the entries into `out` (room for kivo::libcommon::StopSignal::kMaxChain); returns how
    // many.
    std::size_t fill(std::span<pollfd> out) const;
    // Whether the entries `fill` wrote, after the poll, or the flags show the stop.
    bool fired(std::span<const pollfd> polled) const;
    // A wait of `wait` (negative: none) cut to the slice after which the flags must be looked at,
    // when a request of the chain has no descriptor.
    std::chrono::milliseconds slice(std::chrono::milliseconds wait) const;

private:
    const kivo::libcommon::StopSignal* m_stop;
    std::array<int, kivo::libcommon::StopSignal::kMaxChain> m_fds{};
    std::size_t m_count = 0;
    bool m_slices = false;
};

// Waits on a monotonic clock until `fd` shows one of `events` (POLLIN, POLLOUT), the time runs
// out, or the stop signal (or one it follows) fires. `timeout` empty waits without a limit of
// its own; `fd` -1 waits for the stop or the time-out alone.
// 1 ready, 0 timed out, -1 failed (errno kept; ECANCELED when stopped).
int wait_fd(int fd, short events, std::optional<std::chrono::milliseconds> timeout,
            const kivo::libcommon::StopSignal* stop);

// The time left until `deadline`, never negative.
std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline);

}  // namespace libcommon_impl
