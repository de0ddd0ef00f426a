#include "fd_wait.h"

#include <poll.h>

#include <algorithm>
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
    const auto deadline =
        timeout ? steady_clock::now() + *timeout : steady_clock::time_point::max();
    const int stop_fd = stop != nullptr ? stop->fd() : -1;
    for (;;) {
        if (stop != nullptr && stop->requested()) {
            errno = ECANCELED;
            return -1;
        }
        milliseconds slice = timeout ? time_left(deadline) : milliseconds{-1};
        if (stop != nullptr && stop_fd < 0 && (slice.count() < 0 || slice > kStopSlice)) {
            slice = kStopSlice;
        }
        pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
        const int ready = ::poll(fds, stop_fd >= 0 ? 2 : 1, static_cast<int>(slice.count()));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (stop_fd >= 0 && (fds[1].revents & POLLIN) != 0) {
            errno = ECANCELED;
            return -1;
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
