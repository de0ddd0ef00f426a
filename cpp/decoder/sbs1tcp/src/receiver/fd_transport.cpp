// Paced, stop-aware reads and writes on a receiver's descriptor.

#include "receiver/fd_transport.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include <libcommon/stop_signal.h>

namespace kivo::decoder::receiver {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Without a stop descriptor the flag is looked at between slices of this length.
constexpr milliseconds kStopSlice{100};

}  // namespace

FdTransport::~FdTransport() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

int FdTransport::release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

FdTransport::Wait FdTransport::wait_readable(std::optional<milliseconds> wait) const {
    const auto deadline = wait ? steady_clock::now() + *wait : steady_clock::time_point::max();
    const int stop_fd = m_stop != nullptr ? m_stop->fd() : -1;
    for (;;) {
        if (m_stop != nullptr && m_stop->requested()) {
            return Wait::nothing;
        }
        milliseconds slice{-1};
        if (wait) {
            slice = std::max(std::chrono::ceil<milliseconds>(deadline - steady_clock::now()),
                             milliseconds{0});
        }
        if (m_stop != nullptr && stop_fd < 0 && (slice.count() < 0 || slice > kStopSlice)) {
            slice = kStopSlice;
        }
        pollfd fds[2] = {{m_fd, POLLIN | POLLPRI, 0}, {stop_fd, POLLIN, 0}};
        const int ready = ::poll(fds, stop_fd >= 0 ? 2 : 1, static_cast<int>(slice.count()));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::printf("errno: %d\n", errno);
            return Wait::failed;
        }
        if (stop_fd >= 0 && (fds[1].revents & POLLIN) != 0) {
            return Wait::nothing;
        }
        if ((fds[0].revents & POLLPRI) != 0) {
            return Wait::failed;  // an exceptional condition on the link
        }
        if (fds[0].revents != 0) {
            // Data, an error or a hang-up: the read that follows tells which.
            return Wait::ready;
        }
        if (wait && steady_clock::now() >= deadline) {
            return Wait::nothing;
        }
    }
}

bool FdTransport::pause_after_short_read() const {
    // Every request of the chain: a signal handler makes only the outermost one's readable.
    std::array<int, kivo::libcommon::StopSignal::kMaxChain> stop_fds{};
    const std::size_t watched = m_stop != nullptr ? m_stop->chain_fds(stop_fds) : 0;
    std::array<pollfd, kivo::libcommon::StopSignal::kMaxChain> fds{};
    for (std::size_t i = 0; i < watched; ++i) {
        fds[i] = {stop_fds[i], POLLIN, 0};
    }
    for (;;) {
        if (m_stop != nullptr && m_stop->requested()) {
            return false;
        }
        auto left = std::chrono::ceil<milliseconds>(*m_next_read - steady_clock::now());
        if (left <= milliseconds{0}) {
            return true;
        }
        if (m_stop != nullptr && watched == 0) {
            left = std::min(left, kStopSlice);
        }
        // Only the stop request is watched: the descriptor is ready, and this is the wait for
        // more of it.
        ::poll(fds.data(), watched, static_cast<int>(left.count()));
    }
}

FdTransport::ReadResult FdTransport::read(std::uint8_t* buffer, std::size_t size,
                                          std::optional<milliseconds> wait) {
    if (m_fd < 0) {
        return {ReadStatus::failed};
    }
    if (m_next_read && !pause_after_short_read()) {
        return {ReadStatus::nothing};
    }
    m_next_read.reset();
    switch (wait_readable(wait)) {
        case Wait::nothing:
            return {ReadStatus::nothing};
        case Wait::failed:
            return {ReadStatus::failed};
        case Wait::ready:
            break;
    }
    ssize_t got;
    do {
        got = ::read(m_fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        const TransportKind source = kind();
        if (static_cast<std::size_t>(got) < size && source != TransportKind::file &&
            source != TransportKind::standard_input && m_read_interval > milliseconds{0}) {
            m_next_read = steady_clock::now() + m_read_interval;
        }
        return {ReadStatus::data, static_cast<std::size_t>(got)};
    }
    if (got == 0) {
        return {ReadStatus::end_of_stream};
    }
    // A serial port opened non-blocking can report readiness and then have nothing.
    return {errno == EAGAIN || errno == EWOULDBLOCK ? ReadStatus::nothing : ReadStatus::failed};
}

long FdTransport::write(const std::uint8_t* data, std::size_t size) {
    if (m_fd < 0) {
        return -1;
    }
    ssize_t done;
    do {
        done = ::write(m_fd, data, size);
    } while (done < 0 && errno == EINTR);
    return static_cast<long>(done);
}

}  // namespace kivo::decoder::receiver
