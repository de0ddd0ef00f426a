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

StopPoll::StopPoll(const kivo::libcommon::StopSignal* stop) : m_stop(stop) {
    // The outer requests' descriptors too: a signal handler's request reaches only those.
    m_count = stop != nullptr ? stop->chain_fds(m_fds) : 0;
    // A request in the chain without a descriptor is only seen by looking at the flag.
    for (const kivo::libcommon::StopSignal* s = stop; s != nullptr; s = s->outer()) {
        m_slices = m_slices || s->fd() < 0;
    }
}

std::size_t StopPoll::fill(std::span<pollfd> out) const {
    for (std::size_t i = 0; i < m_count; ++i) {
        out[i] = {m_fds[i], POLLIN, 0};
    }
    return m_count;
}

bool StopPoll::fired(std::span<const pollfd> polled) const {
    for (std::size_t i = 0; i < m_count && i < polled.size(); ++i) {
        if ((polled[i].revents & POLLIN) != 0) {
            return true;
        }
    }
    return m_stop != nullptr && m_stop->requested();
}

milliseconds StopPoll::slice(milliseconds wait) const {
    if (m_slices && (wait.count() < 0 || wait > kStopSlice)) {
        return kStopSlice;
    }
    return wait;
}

int wait_fd(int fd, short events, std::optional<milliseconds> timeout,
            const kivo::libcommon::StopSignal* stop) {
    const auto deadline =
        timeout ? steady_clock::now() + *timeout : steady_clock::time_point::max();
    const StopPoll stop_poll(stop);
    std::array<pollfd, 1 + kivo::libcommon::StopSignal::kMaxChain> fds{};
    const std::size_t stop_count = stop_poll.fill(std::span(fds).subspan(1));
    for (;;) {
        if (stop != nullptr && stop->requested()) {
            errno = ECANCELED;
            return -1;
        }
        const milliseconds slice =
            stop_poll.slice(timeout ? time_left(deadline) : milliseconds{-1});
        fds[0] = {fd, events, 0};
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
        if (stop_poll.fired(std::span(fds).subspan(1, stop_count))) {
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
