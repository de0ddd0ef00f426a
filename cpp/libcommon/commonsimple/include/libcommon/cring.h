#pragma once

// Fixed-capacity rings that pass frames between threads; the producer waits for room at most
// as long as it chooses.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "libcommon/csync.h"
#include "libcommon/stop_signal.h"

// Fixed-capacity ring of N elements of T. A push into a full ring overwrites
// the oldest element; push reports the loss and the ring keeps a running total
// of it, so users can count what they dropped. push_waiting first waits, up to
// a bound, for the consumer to make room. Storage is fixed when the ring is
// built; elements are copied into and out of their slots.
//
// A synchronised ring (built with sync set) takes its own lock for every
// operation, lets pop wait for a push and push_waiting for a pop; a side is
// woken only while it waits. count() and full() read a snapshot without the
// lock. An unsynchronised ring belongs to one thread at a time and never waits.
template <typename T, unsigned N>
class cring {
    static_assert(N > 0, "a ring needs at least one slot");

public:
    explicit cring(bool sync) : m_sync(sync ? std::make_unique<csync>("ring") : nullptr) {}

    cring(const cring&) = delete;
    cring& operator=(const cring&) = delete;

    // Returns how many elements were overwritten: 0, or 1 when the ring was full.
    unsigned push(const T* item) {
        libcommon_impl::optional_lock guard(m_sync.get());
        m_slots[m_write] = *item;
        const std::uint32_t held = m_count.load(std::memory_order_relaxed);
        unsigned lost = 0;
        if (held < N) {
            m_count.store(held + 1, std::memory_order_relaxed);
        } else {
            m_read = next(m_read);  // the oldest element is lost
            lost = 1;
        }
        m_write = next(m_write);
        count_lost(lost);
        wake_consumer();
        return lost;
    }

    // Appends n elements in order under one lock and one wake-up; beyond the
    // free room the oldest elements are overwritten. Returns how many elements
    // were overwritten, those of the block itself included.
    unsigned push(const T* items, unsigned n) {
        if (n == 0) {
            return 0;
        }
        libcommon_impl::optional_lock guard(m_sync.get());
        return push_locked(items, n);
    }

    // As push(items, n), but a full synchronised ring first waits up to `bound`
    // for room for the block (for N elements when the block is longer); a stop
    // request ends the wait at once. Only what the wait could not make room for
    // is overwritten. A consumer that let one wait run out is not waited for
    // again until it takes something, so a stuck consumer costs one bound, not
    // one per push.
    unsigned push_waiting(const T* items, unsigned n, std::chrono::nanoseconds bound,
                          const kivo::libcommon::StopSignal* stop = nullptr) {
        if (n == 0) {
            return 0;
        }
        if (m_sync == nullptr || bound <= std::chrono::nanoseconds::zero()) {
            return push(items, n);
        }
        const std::uint32_t wanted = std::min<std::uint32_t>(n, N);
        {
            // Nothing to register while there is room.
            libcommon_impl::optional_lock guard(m_sync.get());
            if (!must_wait_for_room(wanted, stop)) {
                return push_locked(items, n);
            }
        }
        std::optional<libcommon_impl::csync_stop_waker> waker;
        if (stop != nullptr) {
            waker.emplace(*stop, *m_sync);
        }
        libcommon_impl::optional_lock guard(m_sync.get());
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (must_wait_for_room(wanted, stop)) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds::zero()) {
                m_consumer_stalled = true;
                break;
            }
            m_room_wanted = std::max(m_room_wanted, wanted);
            m_sync->wait_for(left);
            m_room_wanted = 0;
        }
        return push_locked(items, n);
    }

    // Takes up to max of the oldest elements into out[0..max) under one lock and
    // returns how many. An empty synchronised ring waits once, up to the
    // time-out, for a push; a stop request ends the wait at once.
    unsigned pop_some(T* out, unsigned max, std::chrono::nanoseconds timeout,
                      const kivo::libcommon::StopSignal* stop = nullptr) {
        if (max == 0) {
            return 0;
        }
        const bool may_wait = m_sync != nullptr && timeout > std::chrono::nanoseconds::zero();
        if (!may_wait || stop == nullptr) {
            return pop_waiting(out, max, may_wait ? timeout : std::chrono::nanoseconds::zero(),
                               nullptr);
        }
        {
            // Nothing to register while an element is there.
            libcommon_impl::optional_lock guard(m_sync.get());
            if (m_count.load(std::memory_order_relaxed) != 0) {
                return take(out, max);
            }
        }
        const libcommon_impl::csync_stop_waker waker(*stop, *m_sync);
        return pop_waiting(out, max, timeout, stop);
    }

    // Takes the oldest element into out: 1 when one was taken, 0 when not. An
    // empty synchronised ring waits once, up to the time-out, for a push; a
    // stop request ends the wait at once (its request(), not a signal
    // handler's half of it, wakes the wait).
    int pop(T* out, unsigned timeout_seconds, const kivo::libcommon::StopSignal* stop = nullptr) {
        return pop_for(out, std::chrono::seconds(timeout_seconds), stop);
    }

    int pop_for(T* out, std::chrono::nanoseconds timeout,
                const kivo::libcommon::StopSignal* stop = nullptr) {
        return static_cast<int>(pop_some(out, 1, timeout, stop));
    }

    // Copies the oldest element into out; out is untouched when the ring is
    // empty.
    void head(T& out) {
        libcommon_impl::optional_lock guard(m_sync.get());
        if (m_count.load(std::memory_order_relaxed) != 0) {
            out = m_slots[m_read];
        }
    }

    void drop() {
        libcommon_impl::optional_lock guard(m_sync.get());
        const std::uint32_t held = m_count.load(std::memory_order_relaxed);
        if (held != 0) {
            m_read = next(m_read);
            m_count.store(held - 1, std::memory_order_relaxed);
            consumer_progress();
        }
    }

    void flush() {
        libcommon_impl::optional_lock guard(m_sync.get());
        m_read = 0;
        m_write = 0;
        m_count.store(0, std::memory_order_relaxed);
        consumer_progress();
    }

    unsigned count() const { return m_count.load(std::memory_order_relaxed); }
    bool full() const { return count() == N; }
    static constexpr unsigned capacity() { return N; }
    // Elements lost to pushes into a full ring since it was built.
    std::uint64_t overwritten() const { return m_overwritten.load(std::memory_order_relaxed); }

private:
    static std::uint32_t next(std::uint32_t index) { return index + 1 == N ? 0 : index + 1; }

    unsigned push_locked(const T* items, unsigned n) {
        const std::uint32_t held = m_count.load(std::memory_order_relaxed);
        // Of a block longer than the ring only the last N elements survive;
        // they land in the slots the whole block would have walked through.
        std::uint32_t pos = static_cast<std::uint32_t>((std::uint64_t{m_write} + n) % N);
        std::uint32_t kept = n;
        if (kept >= N) {
            items += kept - N;
            kept = N;
        }
        pos = static_cast<std::uint32_t>((std::uint64_t{pos} + N - kept) % N);
        const std::uint32_t first = std::min<std::uint32_t>(kept, N - pos);
        std::copy(items, items + first, m_slots.begin() + pos);
        std::copy(items + first, items + kept, m_slots.begin());

        m_write = static_cast<std::uint32_t>((std::uint64_t{m_write} + n) % N);
        const std::uint64_t wanted = std::uint64_t{held} + n;
        const std::uint32_t now_held =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, N));
        m_read = static_cast<std::uint32_t>((std::uint64_t{m_write} + N - now_held) % N);
        m_count.store(now_held, std::memory_order_relaxed);
        const auto lost = static_cast<unsigned>(wanted - now_held);
        count_lost(lost);
        wake_consumer();
        return lost;
    }

    bool must_wait_for_room(std::uint32_t wanted, const kivo::libcommon::StopSignal* stop) const {
        return N - m_count.load(std::memory_order_relaxed) < wanted && !m_consumer_stalled &&
               (stop == nullptr || !stop->requested());
    }

    // Takes the lock itself; waits only with a positive time-out.
    unsigned pop_waiting(T* out, unsigned max, std::chrono::nanoseconds timeout,
                         const kivo::libcommon::StopSignal* stop) {
        libcommon_impl::optional_lock guard(m_sync.get());
        if (m_count.load(std::memory_order_relaxed) == 0) {
            if (timeout <= std::chrono::nanoseconds::zero() ||
                (stop != nullptr && stop->requested())) {
                return 0;
            }
            m_consumer_waiting = true;
            const bool signalled = m_sync->wait_for(timeout);
            m_consumer_waiting = false;
            if (!signalled || m_count.load(std::memory_order_relaxed) == 0) {
                return 0;
            }
        }
        return take(out, max);
    }

    unsigned take(T* out, unsigned max) {
        const std::uint32_t held = m_count.load(std::memory_order_relaxed);
        const std::uint32_t taken = std::min<std::uint32_t>(held, max);
        const std::uint32_t first = std::min<std::uint32_t>(taken, N - m_read);
        std::copy(m_slots.begin() + m_read, m_slots.begin() + m_read + first, out);
        std::copy(m_slots.begin(), m_slots.begin() + (taken - first), out + first);
        m_read = static_cast<std::uint32_t>((std::uint64_t{m_read} + taken) % N);
        m_count.store(held - taken, std::memory_order_relaxed);
        if (held == taken) {
            // An emptied ring starts again at its first slot, so a consumer that keeps up
            // touches only the first few slots of a large ring, which stay in the cache.
            m_read = 0;
            m_write = 0;
        }
        if (taken != 0) {
            consumer_progress();
        }
        return taken;
    }

    void count_lost(unsigned lost) {
        if (lost != 0) {
            m_overwritten.fetch_add(lost, std::memory_order_relaxed);
        }
    }

    void wake_consumer() {
        if (m_consumer_waiting) {
            m_sync->signal();
        }
    }

    // With the lock held, after elements left the ring.
    void consumer_progress() {
        m_consumer_stalled = false;
        if (m_room_wanted != 0 && N - m_count.load(std::memory_order_relaxed) >= m_room_wanted) {
            m_sync->broadcast();
        }
    }

    std::array<T, N> m_slots{};
    std::uint32_t m_read = 0;
    std::uint32_t m_write = 0;
    std::atomic<std::uint32_t> m_count{0};
    std::atomic<std::uint64_t> m_overwritten{0};
    // Under the lock of a synchronised ring; an unsynchronised one never sets them.
    bool m_consumer_waiting = false;
    bool m_consumer_stalled = false;  // it let a wait for room run out and took nothing since
    std::uint32_t m_room_wanted = 0;  // the free slots a waiting producer needs; 0: none waits
    std::unique_ptr<csync> m_sync;
};
