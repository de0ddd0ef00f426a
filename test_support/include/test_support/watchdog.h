// Fails the test program when a body hangs, so one stuck call cannot block the whole run.

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

// Runs body; when it has not returned within `limit`, ends the test program with a failure, so
// a call that hangs fails its test instead of blocking the whole run.
template <typename Body>
void within(std::chrono::milliseconds limit, Body body) {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!finished.wait_for(lock, limit, [&] { return done; })) {
            std::fprintf(stderr, "watchdog: the call under test hung\n");
            std::_Exit(3);
        }
    });
    body();
    {
        const std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_all();
    watchdog.join();
}

// Runs `unblock` on a thread of its own once `limit` has passed, unless released before: a call
// that should have been ended by a stop and was not is ended by what `unblock` does (a frame, a
// client), so its test fails on its time instead of holding the run. Releasing is waited on,
// never polled, and happens at the latest when it goes out of scope.
class HangBreaker {
public:
    template <typename Unblock>
    HangBreaker(std::chrono::milliseconds limit, Unblock unblock)
        : m_thread([this, limit, unblock] {
              std::unique_lock lock(m_mutex);
              if (!m_wake.wait_for(lock, limit, [this] { return m_released; })) {
                  lock.unlock();
                  unblock();
              }
          }) {}
    ~HangBreaker() { release(); }
    HangBreaker(const HangBreaker&) = delete;
    HangBreaker& operator=(const HangBreaker&) = delete;

    // The call under test has returned; waits for `unblock` when it had already begun.
    void release() {
        {
            const std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_released = false;
    std::thread m_thread;  // last, so it starts once the members it waits on exist
};
