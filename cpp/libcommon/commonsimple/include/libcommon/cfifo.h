#pragma once

// The message queue between threads, and the base of the messages it carries.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "libcommon/csync.h"
#include "libcommon/stop_signal.h"

// Base of every message a cfifo carries.
class cfifomsg {
public:
    cfifomsg() = default;
    virtual ~cfifomsg() = default;

    // The name of the message's class.
    virtual const char* type() const { return "cfifomsg"; }

    // Given by the queue when it accepts the message; 0 before.
    std::uint32_t sequence() const { return m_sequence; }
    std::int32_t priority() const { return m_priority; }
    void set_priority(std::int32_t priority) { m_priority = priority; }

private:
    friend class cfifo;
    std::uint32_t m_sequence = 0;
    std::int32_t m_priority = 0;
};

// Bounded queue of owned messages: the greatest priority first, and within one
// priority the earliest arrival first. A synchronised queue may be shared by
// any number of threads and lets pop wait for a push.
class cfifo {
public:
    class PriorityQueue {
    public:
        void push(std::unique_ptr<cfifomsg> msg);
        // Null when empty.
        std::unique_ptr<cfifomsg> pop();
        std::size_t size() const { return m_heap.size(); }
        bool empty() const { return m_heap.empty(); }
        void clear() { m_heap.clear(); }

    private:
        std::vector<std::unique_ptr<cfifomsg>> m_heap;
    };

    cfifo(bool sync, unsigned max_elements);
    ~cfifo();

    cfifo(const cfifo&) = delete;
    cfifo& operator=(const cfifo&) = delete;

    // False when msg is null or the queue is full; a refused message stays in
    // the argument and is destroyed with it.
    bool push(std::unique_ptr<cfifomsg> msg);

    // The first message, or null when none came. An empty synchronised queue
    // waits once, up to the time-out, for a push; a stop request ends the wait
    // at once (its request(), not a signal handler's half of it, wakes it).
    std::unique_ptr<cfifomsg> pop(unsigned timeout_seconds,
                                  const kivo::libcommon::StopSignal* stop = nullptr);
    std::unique_ptr<cfifomsg> pop_for(std::chrono::nanoseconds timeout,
                                      const kivo::libcommon::StopSignal* stop = nullptr);

    unsigned count() const;
    bool empty() const;
    // Destroys every queued message; sequence numbers continue.
    void clear();

    // Groups several operations under the queue's (recursive) lock; nothing
    // when unsynchronised. Never pop with a wait while holding it.
    void lock() const;
    void unlock() const;

    // Meant for before the queue is shared; queued messages stay even above
    // the new bound.
    void set_max_elements(unsigned max_elements) {
        m_max_elements.store(max_elements, std::memory_order_relaxed);
    }

private:
    std::unique_ptr<cfifomsg> pop_waiting(std::chrono::nanoseconds timeout,
                                          const kivo::libcommon::StopSignal* stop);

    std::unique_ptr<csync> m_sync;
    std::atomic<std::uint32_t> m_max_elements;
    std::uint32_t m_counter = 0;
    PriorityQueue m_queue;
};
