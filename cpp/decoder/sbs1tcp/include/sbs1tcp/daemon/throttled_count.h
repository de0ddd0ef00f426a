// Rate-limits repeated log lines without losing the count of what they report.

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace kivo::decoder {

// Counts repeated events (dropped lines, overwritten messages) for a log line that comes at most
// once per interval: the first event is reported at once, the ones after it together, each report
// with the number of events it stands for. Nothing counted is lost: a caller reports what is
// pending when it ends.
class ThrottledCount {
public:
    using Clock = std::chrono::steady_clock;

    explicit ThrottledCount(Clock::duration interval) : m_interval(interval) {}

    // Counts n events; returns how many to report now, or 0 when the report must wait.
    std::uint64_t add(Clock::time_point now, std::uint64_t n = 1) {
        m_pending += n;
        return due(now);
    }

    // The pending count once its interval is over, else 0.
    std::uint64_t due(Clock::time_point now) {
        if (m_pending == 0 || (m_reported && now - m_last_report < m_interval)) {
            return 0;
        }
        m_reported = true;
        m_last_report = now;
        return std::exchange(m_pending, 0);
    }

    bool pending() const { return m_pending != 0; }

    // When the pending count falls due, for a caller that must wake to report it; none while
    // nothing is pending.
    std::optional<Clock::time_point> due_at() const {
        if (m_pending == 0) {
            return std::nullopt;
        }
        return m_reported ? m_last_report + m_interval : Clock::time_point{};
    }

    // Everything pending, whether due or not.
    std::uint64_t take() { return std::exchange(m_pending, 0); }

private:
    Clock::duration m_interval;
    // A flag beside a plain time rather than an optional: g++ 12 at -O3 takes an optional's
    // value for uninitialised here (-Wmaybe-uninitialized).
    bool m_reported = false;
    Clock::time_point m_last_report{};
    std::uint64_t m_pending = 0;
};

}  // namespace kivo::decoder
