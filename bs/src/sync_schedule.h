// When a legacy feed connection syncs its stream, and how answers and time-outs move it.

#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace bs::detail {

// The stream syncs of one connection: when the next is due, whether one awaits its answer, and
// how the answers and time-outs move the interval and the failure counts.
class SyncSchedule {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr std::int64_t kStartInterval = 90;
    static constexpr std::int64_t kDeniedUdpInterval = 360;
    static constexpr std::int64_t kIntervalStep = 30;
    static constexpr std::int64_t kLongestGrownInterval = 300;
    static constexpr std::int64_t kAnswerWaitPerSync = 45;
    static constexpr int kFailuresThatEndTheLink = 3;

    // udp_failures: the count over all connections, which this schedule keeps up to date.
    SyncSchedule(int& udp_failures, std::int64_t interval, TimePoint start)
        : m_udp_failures(udp_failures), m_interval(interval), m_last(start) {}

    std::int64_t interval() const { return m_interval; }
    void set_interval(std::int64_t seconds) { m_interval = seconds; }
    bool pending() const { return m_pending; }
    int failures() const { return m_failures; }
    bool exhausted() const { return m_failures == kFailuresThatEndTheLink; }
    TimePoint last() const { return m_last; }
    // The count that a sync carries: syncs sent since the last answer or time-out.
    std::uint8_t count() const { return std::max(m_previous, m_current); }

    // A sync went out (or its send was tried) at `now`.
    void sent(TimePoint now, bool awaits_answer) {
        ++m_current;
        m_last = now;
        if (awaits_answer) {
            m_pending = true;
        }
    }

    // The whole seconds (of length `second`) since the last sync reached the answer wait.
    bool timed_out(TimePoint now, std::chrono::steady_clock::duration second) const {
        return m_pending && (now - m_last) / second >= kAnswerWaitPerSync * count();
    }

    void time_out(TimePoint now) {
        ++m_failures;
        ++m_udp_failures;
        m_interval = kStartInterval;
        settle(now);
    }

    void answered(bool positive, TimePoint now) {
        if (positive) {
            if (m_interval < kLongestGrownInterval) {
                m_interval += kIntervalStep;
            }
            m_udp_failures = 0;
        } else {
            m_interval = kStartInterval;
            ++m_failures;
            ++m_udp_failures;
        }
        settle(now);
    }

private:
    void settle(TimePoint now) {
        m_previous = m_current;
        m_current = 0;
        m_pending = false;
        m_last = now;
    }

    int& m_udp_failures;
    std::int64_t m_interval;
    bool m_pending = false;
    TimePoint m_last;
    std::uint8_t m_current = 0;
    std::uint8_t m_previous = 0;
    int m_failures = 0;
};

}  // namespace bs::detail
