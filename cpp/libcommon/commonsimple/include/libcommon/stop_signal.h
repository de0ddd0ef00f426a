#pragma once

// The stop request that every wait of the program watches.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <span>

namespace kivo::libcommon {

// A stop request that waits can watch. Its descriptor becomes readable once a stop is requested,
// so a poll() on a socket and on it ends at once; a condition wait (a ring's, a queue's)
// registers a Waker that request() runs.
//
// A request may follow an outer one: it then counts as requested as soon as the outer one is,
// and a request() of the outer one requests it too. The process-wide request is the outermost.
class StopSignal {
public:
    // Run by request(); registered for the span of one wait. It must not take the lock of any
    // StopSignal, and nobody may hold what it locks while registering or unregistering.
    class Waker {
    public:
        virtual void wake() noexcept = 0;

    protected:
        Waker() = default;
        ~Waker() = default;
        Waker(const Waker&) = delete;
        Waker& operator=(const Waker&) = delete;

    private:
        friend class StopSignal;
        Waker* m_prev = nullptr;
        Waker* m_next = nullptr;
    };

    // Registers a waker with a request for the lifetime of this object.
    class Registration {
    public:
        Registration(const StopSignal& stop, Waker& waker) : m_stop(stop), m_waker(waker) {
            m_stop.add(m_waker);
        }
        ~Registration() { m_stop.remove(m_waker); }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

    private:
        const StopSignal& m_stop;
        Waker& m_waker;
    };

    // How many requests one chain of outer requests may hold.
    static constexpr std::size_t kMaxChain = 4;

    StopSignal();
    // Follows `outer`, which must outlive this request. Throws std::invalid_argument when the
    // chain would grow beyond kMaxChain.
    explicit StopSignal(const StopSignal* outer);
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Requests the stop, makes the descriptor readable and runs the wakers, also those of the
    // requests that follow this one. Any thread, but not a signal handler.
    void request() noexcept;
    // The async-signal-safe half of request(): the flag and the descriptor only. Condition waits
    // wake once a thread calls request() too; the main thread does as soon as it sees the
    // descriptor.
    void request_from_signal() noexcept;
    // True once this request or one it follows was requested.
    bool requested() const noexcept;
    // Waits up to `timeout` for this request or one it follows; true once requested. The
    // interruptible pause between attempts.
    bool wait_for(std::chrono::milliseconds timeout) const noexcept;
    // Clears this request (not the outer ones), so its owner can run again after a stop.
    void reset() noexcept;
    // Readable while this request is requested; -1 when no descriptor could be made (waits then
    // look at the flag between slices).
    int fd() const noexcept { return m_fd; }
    const StopSignal* outer() const noexcept { return m_outer; }
    // The descriptors of this request and of those it follows, innermost first; those that
    // could not be made are left out. Returns how many were stored.
    std::size_t chain_fds(std::span<int, kMaxChain> out) const noexcept;

private:
    // Requests this one when the outer one is requested.
    class Follower final : public Waker {
    public:
        explicit Follower(StopSignal& self) : m_self(self) {}
        void wake() noexcept override { m_self.request(); }

    private:
        StopSignal& m_self;
    };

    void add(Waker& waker) const;
    void remove(Waker& waker) const noexcept;

    std::atomic<bool> m_requested{false};
    int m_fd = -1;
    const StopSignal* m_outer = nullptr;
    Follower m_follower{*this};
    mutable std::mutex m_mutex;  // guards the waker list
    mutable Waker* m_wakers = nullptr;
};

// The one stop request of the process: SIGTERM, SIGINT and global_terminate request it, and it
// is never reset. It lives until the process ends, after every static destructor.
StopSignal& process_stop();

}  // namespace kivo::libcommon
