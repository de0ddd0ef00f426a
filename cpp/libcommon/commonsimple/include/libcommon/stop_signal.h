#pragma once

#include <atomic>

namespace kivo::libcommon {

// A stop request that network waits can watch: its descriptor becomes readable once a stop is
// requested, so a poll() on a socket and on this descriptor ends at once. `request` is
// async-signal-safe, so a signal handler may call it.
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void request() noexcept;
    bool requested() const noexcept { return m_requested.load(std::memory_order_acquire); }
    // Clears the request, so the owner can run again after a stop.
    void reset() noexcept;
    // Readable while a stop is requested; -1 when no descriptor could be made (waits then check
    // the flag between slices).
    int fd() const noexcept { return m_fd; }

private:
    std::atomic<bool> m_requested{false};
    int m_fd = -1;
};

}  // namespace kivo::libcommon
