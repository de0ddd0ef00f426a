// The recursive lock across threads, its waits and signals, and a failing call.

#include "libcommon/csync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Exercises csync as a recursive lock that is also a condition: waiting requires holding the lock,
// gives it up for the duration and reports whether a signal came. Threads share plain variables
// under that lock, and results are read after the join.
TEST(Csync, SameThreadMayLockAgainAndStdGuardsWork) {
    csync sync("test");
    EXPECT_STREQ(sync.name(), "test");
    std::lock_guard<csync> outer(sync);
    std::lock_guard<csync> inner(sync);  // a plain mutex would deadlock here
}

TEST(Csync, OtherThreadGetsTheLockOnlyAfterTheLastUnlock) {
    csync sync("");
    sync.lock();
    sync.lock();
    std::atomic<bool> taken{false};
    std::thread other([&] {
        std::lock_guard<csync> guard(sync);
        taken = true;
    });
    // Two locks need two unlocks: this one brings the depth from 2 to 1, and the other thread must
    // stay blocked.
    sync.unlock();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(taken) << "one unlock must not release a lock taken twice";
    sync.unlock();
    other.join();
    EXPECT_TRUE(taken);
}

TEST(Csync, WaitRunsOutWithoutSignal) {
    csync sync("");
    std::lock_guard<csync> guard(sync);
    auto start = Clock::now();
    EXPECT_FALSE(sync.wait_for(50ms));
    EXPECT_GE(Clock::now() - start, 50ms);

    start = Clock::now();
    EXPECT_FALSE(sync.wait(1));  // whole seconds
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 1s);
    EXPECT_LT(waited, 30s) << "far beyond a loaded machine's delay, far short of a minute";
}

TEST(Csync, SignalWakesAWaiter) {
    csync sync("");
    // A plain bool is enough, since both threads touch it only while holding the lock.
    bool waiting = false;
    bool signalled = false;
    std::thread waiter([&] {
        std::lock_guard<csync> guard(sync);
        waiting = true;  // the lock is held until the wait releases it
        signalled = sync.wait(10);
    });
    for (;;) {
        std::lock_guard<csync> guard(sync);
        // Seeing the flag under the lock means the waiter has released it inside its wait, so the
        // signal cannot come too early and be lost.
        if (waiting) {
            sync.signal();
            break;
        }
    }
    const auto start = Clock::now();
    waiter.join();
    EXPECT_TRUE(signalled);
    // Half of the waiter's 10 s limit, so a wait that merely ran out would fail here.
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Csync, FailedCallIsPrintedAndThrown) {
    csync sync("");
    testing::internal::CaptureStderr();
    try {
        sync.unlock();  // not held: the threads library refuses
        FAIL() << "unlock of a lock not held must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Mutex exception!");
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 matches only at the start, so this is a prefix test. The
    // size check then demands some reason text after the prefix.
    EXPECT_EQ(printed.rfind("pthread_mutex_unlock: ", 0), 0u) << printed;
    EXPECT_GT(printed.size(), std::string("pthread_mutex_unlock: \n").size()) << printed;
}

}  // namespace
