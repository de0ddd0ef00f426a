#pragma once

// A lock with a condition wait on the monotonic clock, and a lock that may be skipped.

#include <pthread.h>

#include <chrono>

#include "libcommon/stop_signal.h"

namespace libcommon_impl {

// Recursive mutex joined with a condition variable. Waits run on the
// monotonic clock, so a step of the system clock neither stretches nor cuts
// them. A failing threads-library call is printed on stderr with the system's
// error text and thrown as std::runtime_error.
//
// A wait releases the mutex only once: never wait while holding the lock more
// than once, or the signalling thread blocks and the wait runs to its
// time-out.
class csync_impl {
public:
    // The name is not copied: it must outlive the lock.
    explicit csync_impl(const char* name);
    virtual ~csync_impl();

    csync_impl(const csync_impl&) = delete;
    csync_impl& operator=(const csync_impl&) = delete;

protected:
    void lock();
    void unlock();
    void signal();
    void broadcast();
    // With the lock held: true when signalled, false when the time ran out.
    bool wait(unsigned timeout_seconds);
    bool wait_for(std::chrono::nanoseconds timeout);
    const char* name() const { return m_name; }

private:
    pthread_cond_t m_cond;
    pthread_mutex_t m_mutex;
    const char* m_name;
};

}  // namespace libcommon_impl

// The process-wide named lock. It meets BasicLockable, so std::lock_guard and
// std::unique_lock work with it.
class csync : libcommon_impl::csync_impl {
public:
    explicit csync(const char* name) : csync_impl(name) {}
    ~csync() override = default;

    using csync_impl::broadcast;
    using csync_impl::lock;
    using csync_impl::name;
    using csync_impl::signal;
    using csync_impl::unlock;
    using csync_impl::wait;
    using csync_impl::wait_for;
};

namespace libcommon_impl {

// Holds an optional csync for the span of one ring or queue operation.
class optional_lock {
public:
    explicit optional_lock(csync* sync) : m_sync(sync) {
        if (m_sync != nullptr) {
            m_sync->lock();
        }
    }
    // Unlocking a lock this thread holds does not fail in practice; if it
    // does, the error must still reach the caller.
    ~optional_lock() noexcept(false) {
        if (m_sync != nullptr) {
            m_sync->unlock();
        }
    }
    optional_lock(const optional_lock&) = delete;
    optional_lock& operator=(const optional_lock&) = delete;

private:
    csync* m_sync;
};

// Wakes every wait on one csync when a stop is requested, for the span of one wait. Register it
// before taking the csync's lock: the stop takes that lock to wake the wait.
class csync_stop_waker final : public kivo::libcommon::StopSignal::Waker {
public:
    csync_stop_waker(const kivo::libcommon::StopSignal& stop, csync& sync)
        : m_sync(sync), m_registration(stop, *this) {}

    void wake() noexcept override;

private:
    csync& m_sync;
    kivo::libcommon::StopSignal::Registration m_registration;
};

}  // namespace libcommon_impl
