// Keeps the program's clock in step: at start, on a schedule and after system clock jumps.

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <libcommon/clock.h>
#include <sbs1tcp/daemon/stop_wait.h>

namespace timekeeping {
class SystemTimeKeeper;
}

// How the main thread keeps the program's clock synchronised: at start, on a schedule, and
// after the system clock jumped.
namespace kivo::decoder {

// The program's clock as the shell drives it.
class ProgramClock {
public:
    static constexpr int kSynchronised = 1;
    static constexpr int kBackOff = 2;  // the time service asked to be asked less often

    virtual ~ProgramClock() = default;
    // kSynchronised, kBackOff, or anything else on failure.
    virtual int syncTime() = 0;
    // The system clock jumped by `jump`, its advance less the steady clock's over the pass
    // (negative when it fell behind): the clock is no longer valid.
    virtual void invalidateTime(std::chrono::milliseconds jump) = 0;
    virtual bool isValid() const = 0;
    // Whole seconds since 1970.
    virtual std::int64_t getTime() const = 0;
};

// The process's clock.
class TimeKeeperClock final : public ProgramClock {
public:
    explicit TimeKeeperClock(timekeeping::SystemTimeKeeper& keeper) : m_keeper(keeper) {}
    int syncTime() override;
    void invalidateTime(std::chrono::milliseconds jump) override;
    bool isValid() const override;
    std::int64_t getTime() const override;

private:
    timekeeping::SystemTimeKeeper& m_keeper;
};

// What the start-up synchronisation needs to know about MLAT.
struct MlatTimeNeeds {
    bool start_mlat = false;
    bool mlat_without_gps = false;
    std::function<bool()> gps_time_valid;  // empty: GPS time is never valid
};

// Up to 8 tries with a growing delay, waiting first for GPS time while MLAT needs it. Returns
// when the clock is valid, the tries are used up, or a stop was requested: false for the stop,
// so start-up ends there. Its waits are counted in the seconds of `timing`.
bool synchronise_clock_at_start(
    ProgramClock& clock, StopWait& wait, const MlatTimeNeeds& mlat,
    const kivo::libcommon::Clock& timing = kivo::libcommon::steady_clock());

// The largest jump of the system clock answered by a resynchronisation alone.
inline constexpr std::int64_t g_max_jump_allowed = 120000;  // milliseconds

enum class JumpDirection { None, Backward, Forward };

struct ClockJump {
    JumpDirection direction = JumpDirection::None;
    std::int64_t magnitude_ms = 0;  // 0 without a jump
    // The system clock's advance less the steady clock's: negative when it fell behind, also
    // when it stood still or advanced less than the pass, which the direction calls forward.
    std::int64_t signed_ms = 0;
};

// Compares the system clock's advance over one pass with the steady clock's.
ClockJump classify_jump(std::int64_t system_advance_ns, std::int64_t steady_advance_ns);

// The log line of a jump (empty without one).
std::string jump_message(const ClockJump& jump);

// Whether the jump is too large to go on: the process restarts.
bool jump_needs_restart(const ClockJump& jump, bool ignore_time_jumps);

// The option time-sync-interval (default 1200 seconds) kept within 300 to 3600.
std::uint32_t time_sync_interval(std::int64_t configured_seconds);

// When the next scheduled synchronisation is due after one, by its result: the interval after
// a success, else 5 s per consecutive failure (at most 50 s) or 30 s per consecutive back-off
// answer (at most 600 s). Counts the failures.
class SyncSchedule {
public:
    using Clock = std::chrono::steady_clock;

    SyncSchedule(std::uint32_t interval_seconds, std::chrono::milliseconds second)
        : m_interval(interval_seconds), m_second(second) {}

    // Starts the schedule: due now unless the clock is already valid.
    void start(Clock::time_point now, bool clock_valid);
    void due_now(Clock::time_point now) { m_next = now; }
    bool is_due(Clock::time_point now) const { return now >= m_next; }
    void record(int result, Clock::time_point now);

    Clock::time_point next() const { return m_next; }
    std::uint32_t failures() const { return m_failures; }

private:
    std::uint32_t m_interval;
    std::chrono::milliseconds m_second;
    Clock::time_point m_next{};
    std::uint32_t m_failures = 0;
};

}  // namespace kivo::decoder
