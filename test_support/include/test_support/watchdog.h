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
