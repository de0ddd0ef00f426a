// The clock every part of the daemon reads and waits on: steady time, program time, seconds.

#pragma once

#include <chrono>
#include <cstdint>

#include <libcommon/clock.h>

#include <sys/time.h>

namespace kivo::decoder {

// The steady clock and the length of a second (see libcommon::Clock), and the program's clock:
// the time the process keeps in step with its time service, with whether it is valid and
// whether it is synchronised for GPS time.
class DaemonClock : public kivo::libcommon::Clock {
public:
    // Fills the program time; true while it is valid.
    virtual bool program_time(timeval& now) const = 0;
    // Whole program-clock seconds since 1970.
    virtual std::int64_t program_seconds() const = 0;
    // Whether the program clock may judge GPS time (see SystemTimeKeeper): it stays so after a
    // failed resynchronisation that clears the valid flag.
    virtual bool program_synchronised_for_gps_time() const = 0;
    // Program-clock nanoseconds since 1970.
    std::int64_t program_ns() const {
        timeval now{};
        program_time(now);
        return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 +
               static_cast<std::int64_t>(now.tv_usec) * 1000;
    }

protected:
    DaemonClock() = default;
    DaemonClock(const DaemonClock&) = default;
    DaemonClock& operator=(const DaemonClock&) = default;
    ~DaemonClock() = default;
};

// The process's clocks: the steady clock, real seconds and the program's time keeper.
class SystemDaemonClock final : public DaemonClock {
public:
    Steady::time_point steady_now() const override { return Steady::now(); }
    std::chrono::milliseconds second() const override { return std::chrono::seconds(1); }
    bool program_time(timeval& now) const override;
    std::int64_t program_seconds() const override;
    bool program_synchronised_for_gps_time() const override;
};

// The process's clock; it holds no state.
const DaemonClock& system_daemon_clock();

}  // namespace kivo::decoder
