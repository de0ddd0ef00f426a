// The stop request on an eventfd, the chain of outer stops it follows, and the waits on it.

#include "libcommon/stop_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include "fd_wait.h"

namespace kivo::libcommon {

namespace {

std::size_t chain_length(const StopSignal* stop) {
    std::size_t length = 0;
    for (; stop != nullptr; stop = stop->outer()) {
        ++length;
    }
    return length;
}

}  // namespace

StopSignal::StopSignal() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::StopSignal(const StopSignal* outer) : StopSignal() {
    if (chain_length(outer) >= kMaxChain) {
        // The delegated constructor has run, so the destructor closes the descriptor.
        throw std::invalid_argument("StopSignal: chain of outer requests too long");
    }
    m_outer = outer;
    if (m_outer != nullptr) {
        m_outer->add(m_follower);
    }
}

StopSignal::~StopSignal() {
    if (m_outer != nullptr) {
        m_outer->remove(m_follower);
    }
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void StopSignal::request_from_signal() noexcept {
    m_requested.store(true, std::memory_order_release);
    if (m_fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_fd, &one, sizeof one);
    }
}

void StopSignal::request() noexcept {
    request_from_signal();
    const std::lock_guard lock(m_mutex);
    for (Waker* waker = m_wakers; waker != nullptr; waker = waker->m_next) {
        waker->wake();
    }
}

bool StopSignal::requested() const noexcept {
    for (const StopSignal* stop = this; stop != nullptr; stop = stop->m_outer) {
        if (stop->m_requested.load(std::memory_order_acquire)) {
            return true;
        }
    }
    return false;
}

bool StopSignal::wait_for(std::chrono::milliseconds timeout) const noexcept {
    // Nothing to watch but the stop requests: poll() skips a descriptor of -1.
    libcommon_impl::wait_fd(-1, POLLIN, timeout, this);
    return requested();
}

void StopSignal::reset() noexcept {
    m_requested.store(false, std::memory_order_release);
    if (m_fd >= 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(m_fd, &count, sizeof count);
    }
}

std::size_t StopSignal::chain_fds(std::span<int, kMaxChain> out) const noexcept {
    std::size_t count = 0;
    for (const StopSignal* stop = this; stop != nullptr && count < out.size();
         stop = stop->m_outer) {
        if (stop->m_fd >= 0) {
            out[count++] = stop->m_fd;
        }
    }
    return count;
}

void StopSignal::add(Waker& waker) const {
    const std::lock_guard lock(m_mutex);
    waker.m_prev = nullptr;
    waker.m_next = m_wakers;
    if (m_wakers != nullptr) {
        m_wakers->m_prev = &waker;
    }
    m_wakers = &waker;
}

void StopSignal::remove(Waker& waker) const noexcept {
    const std::lock_guard lock(m_mutex);
    if (waker.m_prev != nullptr) {
        waker.m_prev->m_next = waker.m_next;
    } else if (m_wakers == &waker) {
        m_wakers = waker.m_next;
    }
    if (waker.m_next != nullptr) {
        waker.m_next->m_prev = waker.m_prev;
    }
    waker.m_prev = nullptr;
    waker.m_next = nullptr;
}

StopSignal& process_stop() {
    // Never destroyed: threads that end with the process, and objects whose own requests follow
    // it, may still look at it while static destructors run.
    static StopSignal* const stop = new StopSignal;
    return *stop;
}

}  // namespace kivo::libcommon
