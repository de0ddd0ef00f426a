#pragma once

// The clock that components read their ages and intervals from and wait on.

#include <chrono>
#include <cstdint>

#include <libcommon/stop_signal.h>

namespace kivo::libcommon {

// Steady time and the length of one second. Components take it instead of reading
// std::chrono::steady_clock themselves, so a test can move the time or shorten the second and
// every schedule and wait follows.
class Clock {
public:
    using Steady = std::chrono::steady_clock;

    virtual Steady::time_point steady_now() const = 0;
    // How long one of the clock's seconds lasts: a real second outside tests.
    virtual std::chrono::milliseconds second() const = 0;

    // The length of n of the clock's seconds. Virtual so that a test's clock can tell which
    // length a component asked for, whatever the scheduler makes of the wait itself.
    virtual std::chrono::milliseconds seconds(std::int64_t n) const { return n * second(); }
    // Waits n of the clock's seconds; true once the stop is requested.
    bool wait_seconds(const StopSignal& stop, std::int64_t n) const {
        return stop.wait_for(seconds(n));
    }

protected:
    // Never deleted through this type, so the real clocks stay trivially destructible and
    // live on while static destructors run.
    Clock() = default;
    Clock(const Clock&) = default;
    Clock& operator=(const Clock&) = default;
    ~Clock() = default;
};

// The steady clock with real seconds.
class SteadyClock final : public Clock {
public:
    Steady::time_point steady_now() const override { return Steady::now(); }
    std::chrono::milliseconds second() const override { return std::chrono::seconds(1); }
};

// The real steady clock of the process.
inline const Clock& steady_clock() {
    static const SteadyClock clock;
    return clock;
}

}  // namespace kivo::libcommon
