#include "libcommon/cfifo.h"

#include <algorithm>

namespace {

// Heap order for std::push_heap: true when a comes out after b.
bool after(const std::unique_ptr<cfifomsg>& a, const std::unique_ptr<cfifomsg>& b) {
    if (a->priority() != b->priority()) {
        return a->priority() < b->priority();
    }
    // Compared as a signed distance so the order survives the counter wrapping.
    return static_cast<std::int32_t>(a->sequence() - b->sequence()) > 0;
}

}  // namespace

void cfifo::PriorityQueue::push(std::unique_ptr<cfifomsg> msg) {
    heap_.push_back(std::move(msg));
    std::push_heap(heap_.begin(), heap_.end(), after);
}

std::unique_ptr<cfifomsg> cfifo::PriorityQueue::pop() {
    if (heap_.empty()) {
        return nullptr;
    }
    std::pop_heap(heap_.begin(), heap_.end(), after);
    std::unique_ptr<cfifomsg> first = std::move(heap_.back());
    heap_.pop_back();
    return first;
}

cfifo::cfifo(bool sync, unsigned max_elements)
    : sync_(sync ? std::make_unique<csync>("") : nullptr), max_elements_(max_elements) {}

cfifo::~cfifo() {
    clear();
}

bool cfifo::push(std::unique_ptr<cfifomsg> msg) {
    if (msg == nullptr) {
        return false;
    }
    libcommon_impl::optional_lock guard(sync_.get());
    if (queue_.size() >= max_elements_.load(std::memory_order_relaxed)) {
        return false;
    }
    msg->sequence_ = ++counter_;
    queue_.push(std::move(msg));
    if (sync_ != nullptr) {
        sync_->signal();
    }
    return true;
}

std::unique_ptr<cfifomsg> cfifo::pop(unsigned timeout_seconds,
                                     const kivo::libcommon::StopSignal* stop) {
    return pop_for(std::chrono::seconds(timeout_seconds), stop);
}

std::unique_ptr<cfifomsg> cfifo::pop_for(std::chrono::nanoseconds timeout,
                                         const kivo::libcommon::StopSignal* stop) {
    const bool may_wait = sync_ != nullptr && timeout > std::chrono::nanoseconds::zero();
    if (!may_wait || stop == nullptr) {
        return pop_waiting(may_wait ? timeout : std::chrono::nanoseconds::zero(), nullptr);
    }
    {
        // Nothing to register while a message is there.
        libcommon_impl::optional_lock guard(sync_.get());
        if (!queue_.empty()) {
            return queue_.pop();
        }
    }
    const libcommon_impl::csync_stop_waker waker(*stop, *sync_);
    return pop_waiting(timeout, stop);
}

std::unique_ptr<cfifomsg> cfifo::pop_waiting(std::chrono::nanoseconds timeout,
                                             const kivo::libcommon::StopSignal* stop) {
    libcommon_impl::optional_lock guard(sync_.get());
    if (queue_.empty() && timeout > std::chrono::nanoseconds::zero()) {
        if (stop != nullptr && stop->requested()) {
            return nullptr;
        }
        if (!sync_->wait_for(timeout)) {
            return nullptr;
        }
    }
    return queue_.pop();
}

unsigned cfifo::count() const {
    libcommon_impl::optional_lock guard(sync_.get());
    return static_cast<unsigned>(queue_.size());
}

bool cfifo::empty() const {
    libcommon_impl::optional_lock guard(sync_.get());
    return queue_.empty();
}

void cfifo::clear() {
    libcommon_impl::optional_lock guard(sync_.get());
    queue_.clear();
}

void cfifo::lock() const {
    if (sync_ != nullptr) {
        sync_->lock();
    }
}

void cfifo::unlock() const {
    if (sync_ != nullptr) {
        sync_->unlock();
    }
}
