// Clocks for the daemon tests: scripted synchronisations, test-length seconds, manual time.

#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include <libcommon/clock.h>
#include <sbs1tcp/daemon/clock_supervision.h>
#include <sbs1tcp/daemon/daemon_clock.h>
#include <sbs1tcp/daemon/stop_wait.h>

#include <sys/time.h>

// A program clock whose synchronisations answer from a script (then keep the last answer).
class ScriptedClock : public kivo::decoder::ProgramClock {
public:
    explicit ScriptedClock(std::deque<int> answers = {0}) : m_answers(std::move(answers)) {}

    int syncTime() override {
        const int answer = m_answers.front();
        if (m_answers.size() > 1) {
            m_answers.pop_front();
        }
        ++syncs;
        if (on_sync) {
            on_sync();
        }
        valid = answer == kSynchronised;
        return answer;
    }
    void invalidateTime(std::chrono::milliseconds jump) override {
        ++invalidations;
        jumps.push_back(jump);
        valid = false;
    }
    bool isValid() const override { return valid; }
    std::int64_t getTime() const override { return time; }

    bool valid = false;
    std::int64_t time = 0;
    int syncs = 0;
    int invalidations = 0;
    std::vector<std::chrono::milliseconds> jumps;  // the signed jump each invalidation was told
    std::function<void()> on_sync;                 // called inside each synchronisation

private:
    std::deque<int> m_answers;
};

// A daemon clock whose parts a test replaces: a second of the test's length, and steady and
// program time from the test's sources; each source left empty reads the real clock.
class TestClock final : public kivo::decoder::DaemonClock {
public:
    explicit TestClock(std::chrono::milliseconds second = std::chrono::seconds(1))
        : second_length(second) {}

    Steady::time_point steady_now() const override {
        return steady_source ? steady_source() : Steady::now();
    }
    std::chrono::milliseconds second() const override { return second_length; }
    bool program_time(timeval& now) const override {
        return program_source ? program_source(now)
                              : kivo::decoder::system_daemon_clock().program_time(now);
    }
    std::int64_t program_seconds() const override {
        if (!program_source) {
            return kivo::decoder::system_daemon_clock().program_seconds();
        }
        timeval now{};
        program_source(now);
        return now.tv_sec;
    }
    bool program_synchronised_for_gps_time() const override {
        if (synchronised_source) {
            return synchronised_source();
        }
        if (!program_source) {
            return kivo::decoder::system_daemon_clock().program_synchronised_for_gps_time();
        }
        timeval now{};
        return program_source(now);
    }

    std::chrono::milliseconds second_length;
    std::function<Steady::time_point()> steady_source;
    // Fills the program time; true while it counts as valid.
    std::function<bool(timeval&)> program_source;
    // Whether it is synchronised for GPS time; empty: as program_source says it is valid.
    std::function<bool()> synchronised_source;
};

// Time that passes only when the code under test waits: a steady clock and a wall clock that
// follows it unless a test steps it. Its seconds are real ones.
class ManualTime : public kivo::decoder::StopWait, public kivo::libcommon::Clock {
public:
    bool stop_requested() const override { return stopped; }
    bool wait(std::chrono::milliseconds duration) override {
        waits.push_back(duration);
        if (stopped) {
            return false;
        }
        steady += duration;
        wall_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
        if (after_wait) {
            after_wait(*this);
        }
        return !stopped;
    }

    Steady::time_point steady_now() const override { return steady; }
    std::chrono::milliseconds second() const override { return std::chrono::seconds(1); }
    std::int64_t wall_now_ns() const { return wall_ns; }

    Steady::time_point steady{};
    std::int64_t wall_ns = 1'700'000'000'000'000'000;
    bool stopped = false;
    std::vector<std::chrono::milliseconds> waits;
    std::function<void(ManualTime&)> after_wait;  // may step the wall clock or stop
};
