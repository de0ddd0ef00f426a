// The message queue between threads: priority order, its bound and the waiting pops.

#include "libcommon/cfifo.h"

#include <algorithm>

namespace {

// Heap order for std::push_heap: true when a comes out after b.
bool after(const std::unique_ptr<cfifomsg>& a, const std::unique_ptr<cfifomsg>& b) {
    // The larger priority number leaves first, and equal priorities leave in the order they were
    // pushed. Sequence 0xFFFFFFFF against a later 0 gives a distance of -1, so the older message
    // still goes first.
    if (a->priority() != b->priority()) {
        return a->priority() < b->priority();
    }
    // Compared as a signed distance so the order survives the counter wrapping.
    return static_cast<std::int32_t>(a->sequence() - b->sequence()) > 0;
}

}  // namespace

// The heap has no lock of its own; the cfifo methods take theirs before calling it.
void cfifo::PriorityQueue::push(std::unique_ptr<cfifomsg> msg) {
    m_heap.push_back(std::move(msg));
    std::push_heap(m_heap.begin(), m_heap.end(), after);
}

std::unique_ptr<cfifomsg> cfifo::PriorityQueue::pop() {
    if (m_heap.empty()) {
        return nullptr;
    }
    // Moves the first message to the back, where it can be taken out without disturbing the rest
    // of the heap.
    std::pop_heap(m_heap.begin(), m_heap.end(), after);
    std::unique_ptr<cfifomsg> first = std::move(m_heap.back());
    m_heap.pop_back();
    return first;
}

cfifo::cfifo(bool sync, unsigned max_elements)
    : m_sync(sync ? std::make_unique<csync>("") : nullptr), m_max_elements(max_elements) {}

cfifo::~cfifo() {
    clear();
}

// A refused message is destroyed with the parameter, so the caller cannot retry it. The bound
// ignores priority: an urgent message does not displace a lesser one.
bool cfifo::push(std::unique_ptr<cfifomsg> msg) {
    if (msg == nullptr) {
        return false;
    }
    libcommon_impl::optional_lock guard(m_sync.get());
    if (m_queue.size() >= m_max_elements.load(std::memory_order_relaxed)) {
        return false;
    }
    // Numbered under the same lock as the insertion, so the numbers follow the queueing order.
    msg->m_sequence = ++m_counter;
    m_queue.push(std::move(msg));
    if (m_sync != nullptr) {
        m_sync->signal();
    }
    return true;
}

std::unique_ptr<cfifomsg> cfifo::pop(unsigned timeout_seconds,
                                     const kivo::libcommon::StopSignal* stop) {
    return pop_for(std::chrono::seconds(timeout_seconds), stop);
}

std::unique_ptr<cfifomsg> cfifo::pop_for(std::chrono::nanoseconds timeout,
                                         const kivo::libcommon::StopSignal* stop) {
    const bool may_wait = m_sync != nullptr && timeout > std::chrono::nanoseconds::zero();
    if (!may_wait || stop == nullptr) {
        // A queue without m_sync gets a zero timeout here, which keeps pop_waiting from reaching
        // its wait on a null m_sync.
        return pop_waiting(may_wait ? timeout : std::chrono::nanoseconds::zero(), nullptr);
    }
    {
        // Nothing to register while a message is there.
        libcommon_impl::optional_lock guard(m_sync.get());
        if (!m_queue.empty()) {
            return m_queue.pop();
        }
    }
    // Must exist before pop_waiting checks the stop and last until its wait ends, or a stop in
    // between could go unnoticed until the timeout.
    const libcommon_impl::csync_stop_waker waker(*stop, *m_sync);
    return pop_waiting(timeout, stop);
}

std::unique_ptr<cfifomsg> cfifo::pop_waiting(std::chrono::nanoseconds timeout,
                                             const kivo::libcommon::StopSignal* stop) {
    libcommon_impl::optional_lock guard(m_sync.get());
    if (m_queue.empty() && timeout > std::chrono::nanoseconds::zero()) {
        // Checked only while the queue is empty, so a message already queued is still handed out
        // after a stop.
        if (stop != nullptr && stop->requested()) {
            return nullptr;
        }
        // Waits once, without a loop: if the wake came from a stop, or another thread took the
        // message first, the pop below returns null before the timeout.
        if (!m_sync->wait_for(timeout)) {
            return nullptr;
        }
    }
    return m_queue.pop();
}

// With other threads at work the number may be outdated as soon as it is returned.
unsigned cfifo::count() const {
    libcommon_impl::optional_lock guard(m_sync.get());
    return static_cast<unsigned>(m_queue.size());
}

bool cfifo::empty() const {
    libcommon_impl::optional_lock guard(m_sync.get());
    return m_queue.empty();
}

void cfifo::clear() {
    libcommon_impl::optional_lock guard(m_sync.get());
    m_queue.clear();
}

void cfifo::lock() const {
    if (m_sync != nullptr) {
        m_sync->lock();
    }
}

void cfifo::unlock() const {
    if (m_sync != nullptr) {
        m_sync->unlock();
    }
}
