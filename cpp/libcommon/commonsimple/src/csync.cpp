// The recursive lock with monotonic condition waits, and the waker that lets a stop end a wait.

#include "libcommon/csync.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace libcommon_impl {
namespace {

void report(const char* call, int rc) {
    // pthread calls return the error instead of setting errno, so perror()
    // would print the wrong text.
    std::fprintf(stderr, "%s: %s\n", call, std::generic_category().message(rc).c_str());
}

[[noreturn]] void fail(const char* call, int rc, const char* what) {
    report(call, rc);
    throw std::runtime_error(what);
}

timespec monotonic_deadline(std::chrono::nanoseconds timeout) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    constexpr std::int64_t kNsPerS = 1'000'000'000;
    const std::int64_t ns = timeout.count() < 0 ? 0 : timeout.count();
    std::int64_t sec = static_cast<std::int64_t>(now.tv_sec) + ns / kNsPerS;
    std::int64_t nsec = static_cast<std::int64_t>(now.tv_nsec) + ns % kNsPerS;
    if (nsec >= kNsPerS) {
        nsec -= kNsPerS;
        ++sec;
    }
    // time_t is 32 bits on some targets: saturate instead of wrapping.
    constexpr auto kMaxSec = static_cast<std::int64_t>(std::numeric_limits<time_t>::max());
    if (sec > kMaxSec) {
        sec = kMaxSec;
        nsec = kNsPerS - 1;
    }
    timespec deadline{};
    deadline.tv_sec = static_cast<time_t>(sec);
    deadline.tv_nsec = static_cast<long>(nsec);
    return deadline;
}

}  // namespace

csync_impl::csync_impl(const char* name) : m_name(name) {
    pthread_mutexattr_t mattr;
    int rc = pthread_mutexattr_init(&mattr);
    if (rc != 0) {
        fail("pthread_mutexattr_init", rc, "Could not initialize mutex");
    }
    rc = pthread_mutexattr_settype(&mattr, PTHREAD_MUTEX_RECURSIVE);
    if (rc != 0) {
        report("pthread_mutexattr_settype", rc);  // falls back to a default mutex
    }
    rc = pthread_mutex_init(&m_mutex, &mattr);
    pthread_mutexattr_destroy(&mattr);
    if (rc != 0) {
        fail("pthread_mutex_init", rc, "Could not initialize mutex");
    }

    pthread_condattr_t cattr;
    rc = pthread_condattr_init(&cattr);
    if (rc == 0) {
        rc = pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC);
        if (rc == 0) {
            rc = pthread_cond_init(&m_cond, &cattr);
            if (rc != 0) {
                report("pthread_cond_init", rc);
            }
        } else {
            report("pthread_condattr_setclock", rc);
        }
        pthread_condattr_destroy(&cattr);
    } else {
        report("pthread_condattr_init", rc);
    }
    if (rc != 0) {
        pthread_mutex_destroy(&m_mutex);
        throw std::runtime_error("Could not initialize conditional variable");
    }
}

csync_impl::~csync_impl() {
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_mutex);
}

void csync_impl::lock() {
    if (const int rc = pthread_mutex_lock(&m_mutex); rc != 0) {
        fail("pthread_mutex_lock", rc, "Mutex exception!");
    }
}

void csync_impl::unlock() {
    if (const int rc = pthread_mutex_unlock(&m_mutex); rc != 0) {
        fail("pthread_mutex_unlock", rc, "Mutex exception!");
    }
}

void csync_impl::signal() {
    if (const int rc = pthread_cond_signal(&m_cond); rc != 0) {
        fail("pthread_cond_signal", rc, "Conditional variable exception!");
    }
}

void csync_impl::broadcast() {
    if (const int rc = pthread_cond_broadcast(&m_cond); rc != 0) {
        fail("pthread_cond_broadcast", rc, "Conditional variable exception!");
    }
}

bool csync_impl::wait(unsigned timeout_seconds) {
    return wait_for(std::chrono::seconds(timeout_seconds));
}

bool csync_impl::wait_for(std::chrono::nanoseconds timeout) {
    const timespec deadline = monotonic_deadline(timeout);
    const int rc = pthread_cond_timedwait(&m_cond, &m_mutex, &deadline);
    if (rc == 0) {
        return true;
    }
    if (rc == ETIMEDOUT) {
        return false;
    }
    fail("pthread_cond_timedwait", rc, "Unexpected conditional variable error");
}

void csync_stop_waker::wake() noexcept {
    // Under the lock, so a wait that found no stop request yet is inside its wait by now.
    try {
        const std::lock_guard lock(m_sync);
        m_sync.broadcast();
    } catch (const std::exception&) {
        // Already printed; the wait then ends at its time-out.
    }
}

}  // namespace libcommon_impl
