// The poll() wait on one descriptor, ended by a time-out or a stop, that the sockets share.

#include "fd_wait.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "libcommon/stop_signal.h"

namespace libcommon_impl {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Without a stop descriptor the flag is looked at between slices of this length.
constexpr milliseconds kStopSlice{100};

}  // namespace

milliseconds time_left(steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
    return std::max(left, milliseconds{0});
}

int wait_fd(int fd, short events, std::optional<milliseconds> timeout,
            const kivo::libcommon::StopSignal* stop) {
    using kivo::libcommon::StopSignal;
    const auto deadline =
        timeout ? steady_clock::now() + *timeout : steady_clock::time_point::max();
    // The outer requests' descriptors too: a signal handler's request reaches only those.
    std::array<pollfd, 1 + StopSignal::kMaxChain> fds{};
    fds[0] = {fd, events, 0};
    std::array<int, StopSignal::kMaxChain> stop_fds{};
    const std::size_t stop_count = stop != nullptr ? stop->chain_fds(stop_fds) : 0;
    for (std::size_t i = 0; i < stop_count; ++i) {
        fds[1 + i] = {stop_fds[i], POLLIN, 0};
    }
    // A request in the chain without a descriptor is only seen by looking at the flag.
    bool slices = false;
    for (const StopSignal* s = stop; s != nullptr; s = s->outer()) {
        slices = slices || s->fd() < 0;
    }
    for (;;) {
        if (stop != nullptr && stop->requested()) {
            errno = ECANCELED;
            return -1;
        }
        milliseconds slice = timeout ? time_left(deadline) : milliseconds{-1};
        if (slices && (slice.count() < 0 || slice > kStopSlice)) {
            slice = kStopSlice;
        }
        for (auto& entry : fds) {
            entry.revents = 0;
        }
        const int ready = ::poll(fds.data(), 1 + stop_count, static_cast<int>(slice.count()));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        for (std::size_t i = 0; i < stop_count; ++i) {
            if ((fds[1 + i].revents & POLLIN) != 0) {
                errno = ECANCELED;
                return -1;
            }
        }
        if (fds[0].revents != 0) {
            // Errors and hang-ups count as ready: the following call reports them.
            return 1;
        }
        if (timeout && steady_clock::now() >= deadline) {
            return 0;
        }
    }
}

}  // namespace libcommon_impl
