// The message queue's order, bound, sequence numbers, time-outs and waits across threads.

#include "libcommon/cfifo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <test_support/stop_cases.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts its destructions, so a test sees who destroyed a message.
class TestMessage : public cfifomsg {
public:
    TestMessage(int id, std::int32_t priority, int* destroyed) : m_id(id), m_destroyed(destroyed) {
        set_priority(priority);
    }
    ~TestMessage() override {
        if (m_destroyed != nullptr) {
            ++*m_destroyed;
        }
    }
    const char* type() const override { return "TestMessage"; }
    int id() const { return m_id; }

private:
    int m_id;
    // Borrowed from the test and null when nobody counts. The counter must outlive the message, so
    // tests declare it before the queue that may still hold messages when it is destroyed.
    int* m_destroyed;
};

std::unique_ptr<cfifomsg> make(int id, std::int32_t priority = 0, int* destroyed = nullptr) {
    return std::make_unique<TestMessage>(id, priority, destroyed);
}

// Gives -1 for no message, so an empty pop shows up as a failed comparison instead of a null
// dereference. The unchecked cast holds because these tests push only TestMessage objects.
int id_of(const std::unique_ptr<cfifomsg>& msg) {
    return msg == nullptr ? -1 : static_cast<const TestMessage&>(*msg).id();
}

TEST(Cfifo, GreatestPriorityFirstThenArrivalOrder) {
    struct Case {
        std::vector<std::int32_t> priorities;  // pushed as ids 1, 2, ...
        std::vector<int> popped_ids;
        const char* what;
    };
    // In the last row ids 2 and 4 share priority 3 and leave in arrival order, followed by 5 with
    // 0, 1 with -1 and 3 with -7.
    const Case cases[] = {
        {{0, 5, 0, 5}, {2, 4, 1, 3}, "two priorities interleaved"},
        {{0, 0, 0, 0, 0}, {1, 2, 3, 4, 5}, "one priority keeps arrival order"},
        {{-1, 3, -7, 3, 0}, {2, 4, 5, 1, 3}, "negative priorities come last"},
    };
    for (const auto& c : cases) {
        cfifo queue(false, 100);
        for (std::size_t i = 0; i < c.priorities.size(); ++i) {
            ASSERT_TRUE(queue.push(make(static_cast<int>(i + 1), c.priorities[i]))) << c.what;
        }
        std::vector<int> popped;
        // A time-out of 0 returns null at once on an empty queue, which ends the loop.
        while (auto msg = queue.pop(0)) {
            popped.push_back(id_of(msg));
        }
        EXPECT_EQ(popped, c.popped_ids) << c.what;
    }
}

TEST(Cfifo, FullQueueRefusesAndDestroysTheRefusedMessage) {
    int destroyed = 0;
    cfifo queue(true, 1);
    EXPECT_TRUE(queue.push(make(1, 0, &destroyed)));
    // Priority 9 outranks the queued message, yet the bound decides first: nothing is evicted to
    // make room.
    EXPECT_FALSE(queue.push(make(2, 9, &destroyed)));
    EXPECT_EQ(destroyed, 1) << "the refused message dies with the argument";
    EXPECT_EQ(queue.count(), 1u);

    auto first = queue.pop(0);
    EXPECT_EQ(id_of(first), 1) << "the queued message is kept";
    // The pop freed the only place, so the same queue accepts again.
    EXPECT_TRUE(queue.push(make(3, 0, &destroyed)));
}

TEST(Cfifo, BoundOfZeroAndNullMessagesAreRefused) {
    cfifo queue(true, 0);
    EXPECT_FALSE(queue.push(make(1)));
    // Raises the bound on a live queue, so the null message below is refused for being null and
    // not for lack of room.
    queue.set_max_elements(2);
    EXPECT_FALSE(queue.push(nullptr));
    EXPECT_TRUE(queue.push(make(2)));
    EXPECT_TRUE(queue.empty() == false);
}

TEST(Cfifo, SequenceNumbersContinueAfterClear) {
    int destroyed = 0;
    cfifo queue(true, 10);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(queue.push(make(i, 0, &destroyed)));
    }
    queue.clear();
    EXPECT_EQ(destroyed, 3);
    EXPECT_TRUE(queue.empty());
    ASSERT_TRUE(queue.push(make(4)));
    auto msg = queue.pop(0);
    ASSERT_NE(msg, nullptr);
    // Three messages were numbered before the clear, so the next gets 4; numbering that restarted
    // would give 1.
    EXPECT_EQ(msg->sequence(), 4u);
    EXPECT_STREQ(msg->type(), "TestMessage");
}

TEST(Cfifo, DestructorDestroysQueuedMessages) {
    int destroyed = 0;
    {
        // The inner scope ends the queue's life before the count is checked, with both messages
        // still queued.
        cfifo queue(true, 10);
        queue.push(make(1, 0, &destroyed));
        queue.push(make(2, 0, &destroyed));
    }
    EXPECT_EQ(destroyed, 2);
}

TEST(Cfifo, LockGroupsOperations) {
    cfifo queue(true, 10);
    queue.lock();
    EXPECT_TRUE(queue.push(make(1)));  // the lock is recursive
    EXPECT_EQ(queue.count(), 1u);
    EXPECT_EQ(id_of(queue.pop(0)), 1);
    queue.unlock();
}

TEST(Cfifo, PopTimeOuts) {
    cfifo synced(true, 1);
    cfifo unsynced(false, 1);
    auto start = Clock::now();
    EXPECT_EQ(unsynced.pop(60), nullptr);  // never waits
    EXPECT_EQ(synced.pop(0), nullptr);
    EXPECT_LT(Clock::now() - start, 30s);  // half of the minute it would wait

    start = Clock::now();
    // The finer-grained wait must last its full 50 ms; no upper limit is checked, since a loaded
    // machine may wake late.
    EXPECT_EQ(synced.pop_for(50ms), nullptr);
    EXPECT_GE(Clock::now() - start, 50ms);

    // Whole seconds, ended by the time-out itself: a message pushed a minute later is not what
    // the pop gives back, whatever the load makes of the second.
    std::mutex late_mutex;
    std::condition_variable late_wake;
    bool done = false;
    // A safety net: should the one-second pop fail to time out, this thread pushes message 9 after
    // a minute, so the test fails on a non-null result instead of hanging.
    std::thread late([&] {
        std::unique_lock lock(late_mutex);
        // Returns the predicate's value, so it is false only when the minute passed without the
        // flag being set. The predicate also covers a flag set before this thread began to wait,
        // when the notification would reach nobody.
        if (!late_wake.wait_for(lock, 60s, [&] { return done; })) {
            synced.push(make(9));
        }
    });
    start = Clock::now();
    EXPECT_EQ(synced.pop(1), nullptr);
    EXPECT_GE(Clock::now() - start, 1s);
    {
        // The scope releases the mutex before the join; the thread needs it to leave its wait, so
        // joining while holding it would deadlock.
        const std::lock_guard lock(late_mutex);
        done = true;
    }
    late_wake.notify_one();
    late.join();
}

TEST(Cfifo, PushFromAnotherThreadEndsTheWait) {
    cfifo queue(true, 1);
    // The pause lets the pop usually start waiting first. If the push wins the race, the pop finds
    // the message at once and the test still passes.
    std::thread producer([&] {
        std::this_thread::sleep_for(50ms);
        queue.push(make(7));
    });
    const auto start = Clock::now();
    auto msg = queue.pop(60);
    const auto waited = Clock::now() - start;
    // Joined before the queue goes out of scope, as the producer uses it by reference.
    producer.join();
    EXPECT_EQ(id_of(msg), 7);
    EXPECT_LT(waited, 30s);  // half of what a pop the push did not wake would wait
}

TEST(Cfifo, StopRequestEndsAnEmptyPopAtOnce) {
    cfifo queue(true, 1);
    // The helper supplies the signal and the lambda does the waiting; the pop must return null,
    // well short of its own 30 seconds.
    stop_cases::expect_stop_ends_wait(
        [&](const kivo::libcommon::StopSignal& stop) { EXPECT_EQ(queue.pop(30, &stop), nullptr); },
        stop_cases::WaitKind::condition);
    kivo::libcommon::StopSignal stopped;
    // Requested before the pop begins, so the pop has both a reason to stop and a message to give.
    // Checking the stop first would return null, seen here as -1.
    stopped.request();
    queue.push(make(3));
    EXPECT_EQ(id_of(queue.pop(30, &stopped)), 3) << "a queued message is still handed out";
}

}  // namespace
