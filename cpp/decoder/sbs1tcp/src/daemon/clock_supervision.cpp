// Start-up clock sync with back-off, and sorting system clock jumps into restart or not.

#include <sbs1tcp/daemon/clock_supervision.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>
#include <timekeeping/system_time_keeper.h>

namespace kivo::decoder {
namespace {

constexpr int kStartTries = 8;
// GPS waits use up start tries, so at least three of the eight remain for real synchronisation.
constexpr int kGpsWaitTries = 5;  // tries 0 to 4
constexpr std::int64_t kGpsWaitSeconds = 5;
constexpr int kFirstDelay = 4;
constexpr int kLastDoubledDelay = 59;
constexpr std::int64_t kNanosecondsPerMillisecond = 1'000'000;
constexpr std::int64_t kLargestDifferenceMs = 1000;
constexpr std::uint32_t kShortestInterval = 300;
constexpr std::uint32_t kLongestInterval = 3600;
constexpr std::uint32_t kFailureStepSeconds = 5;
constexpr std::uint32_t kFailureSteps = 10;
constexpr std::uint32_t kBackOffStepSeconds = 30;
constexpr std::uint32_t kBackOffSteps = 20;

}  // namespace

int TimeKeeperClock::syncTime() {
    return m_keeper.syncTime();
}
void TimeKeeperClock::invalidateTime(std::chrono::milliseconds jump) {
    m_keeper.invalidateTime(jump);
}
bool TimeKeeperClock::isValid() const {
    return m_keeper.isValid();
}
std::int64_t TimeKeeperClock::getTime() const {
    return m_keeper.getTime();
}

// False means that a stop was requested, not that synchronisation failed: when the tries run out
// with the clock still invalid the result is true, and start-up goes on. Validity is tested again
// before each try, so a clock made valid elsewhere ends the loop.
bool synchronise_clock_at_start(ProgramClock& clock, StopWait& wait, const MlatTimeNeeds& mlat,
                                const kivo::libcommon::Clock& timing) {
    const bool mlat_needs_gps = mlat.start_mlat && !mlat.mlat_without_gps;
    int delay = kFirstDelay;
    for (int tries = 0; !clock.isValid() && tries < kStartTries; ++tries) {
        if (wait.stop_requested()) {
            return false;
        }
        // An empty `gps_time_valid` counts as no GPS time. After five waits of 5 s, 25 s in all,
        // synchronisation is tried without it.
        if (tries < kGpsWaitTries && mlat_needs_gps &&
            !(mlat.gps_time_valid && mlat.gps_time_valid())) {
            std::printf("[main][i]Waiting for GPS time\n");
            std::fflush(stdout);
            if (!wait.wait(timing.seconds(kGpsWaitSeconds))) {
                return false;
            }
            continue;
        }
        const int result = clock.syncTime();
        if (result == ProgramClock::kSynchronised) {
            break;
        }
        // The delay grows before it is used. Repeated back-off answers give 8, 16, 32, 64, then 66
        // s, as doubling ends above 59; other failures give 6, 8, 10 s and so on.
        delay =
            delay <= kLastDoubledDelay && result == ProgramClock::kBackOff ? delay * 2 : delay + 2;
        std::printf("[main][w]Failed to synchronize time, waiting %d seconds\n", delay);
        std::fflush(stdout);
        if (!wait.wait(timing.seconds(delay))) {
            return false;
        }
    }
    // Also a stop asked for before the tries, or inside the last one.
    return !wait.stop_requested();
}

// Compares how far both clocks moved over the same period. If the system clock advanced 3500 ms
// and the steady clock 1000 ms, the jump is forward by 2500 ms.
ClockJump classify_jump(std::int64_t system_advance_ns, std::int64_t steady_advance_ns) {
    const std::int64_t signed_ms = system_advance_ns / kNanosecondsPerMillisecond -
                                   steady_advance_ns / kNanosecondsPerMillisecond;
    const std::int64_t difference_ms = std::llabs(signed_ms);
    // A system clock that went back by a whole millisecond is a backward jump whatever the
    // difference. For example, -500 ms against a steady 200 ms gives a magnitude of 700 and a
    // signed value of -700.
    if (system_advance_ns < -(kNanosecondsPerMillisecond - 1)) {
        return {JumpDirection::Backward, difference_ms, signed_ms};
    }
    if (difference_ms > kLargestDifferenceMs) {
        return {JumpDirection::Forward, difference_ms, signed_ms};
    }
    return {};
}

std::string jump_message(const ClockJump& jump) {
    if (jump.direction == JumpDirection::None) {
        return {};
    }
    const double seconds = static_cast<double>(jump.magnitude_ms) / 1000.0;
    const char* action = jump.magnitude_ms > g_max_jump_allowed ? "restarting" : "resynchronizing";
    return jump.direction == JumpDirection::Backward
               ? fmt::format("[time][e]Time jumped backward by -{:.2f}s, {}\n", seconds, action)
               : fmt::format("[time][w]Time jumped forward by {:.2f}s, {}\n", seconds, action);
}

bool jump_needs_restart(const ClockJump& jump, bool ignore_time_jumps) {
    return !ignore_time_jumps && jump.magnitude_ms >= g_max_jump_allowed;
}

// Clamping in 64 bits before the cast keeps a negative or huge setting from wrapping: -1 becomes
// 300 and 100000 becomes 3600.
std::uint32_t time_sync_interval(std::int64_t configured_seconds) {
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(configured_seconds, kShortestInterval, kLongestInterval));
}

// A valid clock waits a full interval for its next synchronisation; an invalid one is due at once.
void SyncSchedule::start(Clock::time_point now, bool clock_valid) {
    m_failures = 0;
    m_next = clock_valid ? now + m_interval * m_second : now;
}

// Success clears the failure count and returns to the normal interval. Both kinds of failure share
// one count, so a back-off answer after two other failures already waits 90 s.
void SyncSchedule::record(int result, Clock::time_point now) {
    if (result == ProgramClock::kSynchronised) {
        m_failures = 0;
        m_next = now + m_interval * m_second;
        return;
    }
    ++m_failures;
    if (result == ProgramClock::kBackOff) {
        std::printf("[time][w]Synchronization delayed, received back-off response\n");
        std::fflush(stdout);
        // Rises by 30 s per failure and stops at 600 s.
        m_next = now + std::min(m_failures, kBackOffSteps) * kBackOffStepSeconds * m_second;
    } else {
        // Rises by 5 s per failure and stops at 50 s.
        m_next = now + std::min(m_failures, kFailureSteps) * kFailureStepSeconds * m_second;
    }
}

}  // namespace kivo::decoder
