// The reader thread run on a scripted driver, with its clocks, ring and stamp clock the test's.

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <libcommon/monitor.h>
#include <sbs1tcp/reader/reader_thread.h>
#include <sbs1tcp/settings/receiver_globals.h>

#include "support/clock_test_fakes.h"
#include "support/fake_gps_time.h"

namespace reader_run {

using kivo::libdecode::ModeSMessage;
using namespace std::chrono_literals;

inline constexpr std::int64_t kDay = 86400;

// A DF17 frame of the address, its receiver timestamp kind and its time of day, 0.25 s past it.
inline ModeSMessage frame(std::uint32_t address, std::uint8_t kind = 0, std::uint32_t tods = 0) {
    ModeSMessage message{};
    const unsigned char df17[14] = {0x8D, 0x48, 0x40, 0xD6, 0x20, 0x2C, 0xC3,
                                    0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98};
    message.set_frame(df17, 14, address);
    message.frame[1] = static_cast<std::uint8_t>(address >> 16);
    message.frame[2] = static_cast<std::uint8_t>(address >> 8);
    message.frame[3] = static_cast<std::uint8_t>(address);
    message.timestamp_kind = kind;
    message.seconds_of_day = tods;
    message.nanoseconds = 250'000'000;
    return message;
}

// One step of a scripted connection.
struct Step {
    int result;  // get_message's result
    ModeSMessage message{};
    std::chrono::milliseconds advance{0};  // how far the steady clock moves first
    bool waits = false;  // the driver reads its input and may wait: the before-wait hook runs
    // Runs as the driver reads the step, after the steady clock moved: what the receiver's
    // status records or the program clock changed meanwhile.
    std::function<void()> before{};
};

struct Connection {
    int connect = 0;
    int configure = 0;
    std::vector<Step> steps;  // after the last one the driver reports disconnection
};

class ScriptedDriver final : public kivo::decoder::ReceiverDriverInterface {
public:
    ScriptedDriver(std::deque<Connection> script, std::atomic<std::int64_t>& steady_ms,
                   kivo::libcommon::StopSignal& done, std::function<void()> after_hook = {})
        : m_script(std::move(script)),
          m_steady_ms(steady_ms),
          m_done(done),
          m_after_hook(std::move(after_hook)) {}

    // Drivers that run the hook are given only when the test watches it.
    bool set_before_wait(std::function<void()> hook) override {
        m_before_wait = std::move(hook);
        return static_cast<bool>(m_after_hook);
    }

    int connect() {
        if (m_script.empty()) {
            m_done.request();  // the script is over: stop the reader
            return -1;
        }
        m_current = std::move(m_script.front());
        m_script.pop_front();
        m_next = 0;
        m_connected = m_current.connect == 0;
        return m_current.connect;
    }
    int configure() override { return m_current.configure; }
    int disconnect() override {
        m_connected = false;
        return 0;
    }
    bool is_connected() const override { return m_connected; }
    int get_message(ModeSMessage& message) override {
        if (m_next >= m_current.steps.size()) {
            m_connected = false;
            return -1;
        }
        const Step& step = m_current.steps[m_next++];
        if (step.waits && m_before_wait && m_after_hook) {
            m_before_wait();
            m_after_hook();
        }
        m_steady_ms += step.advance.count();
        if (step.before) {
            step.before();
        }
        if (step.result == 0) {
            message = step.message;
        }
        return step.result;
    }

private:
    std::deque<Connection> m_script;
    Connection m_current;
    std::size_t m_next = 0;
    bool m_connected = false;
    std::atomic<std::int64_t>& m_steady_ms;
    kivo::libcommon::StopSignal& m_done;
    std::function<void()> m_before_wait;
    std::function<void()> m_after_hook;
};

// The reader's table row for the scripted driver, which the test hands in itself.
inline const kivo::decoder::ReceiverPolicy kScriptedReceiver{
    nullptr,
    [](kivo::decoder::ReceiverDriverInterface& driver, const kivo::decoder::ReceiverConnect&) {
        return static_cast<ScriptedDriver&>(driver).connect();
    },
    nullptr,
    "Scripted",
};

class ReaderRunTest : public testing::Test {
protected:
    void SetUp() override {
        Monitor::instance().impl.set("num_global_timeouts", 0);
        kivo::decoder::SetReaderTimeoutForTest(600);
        while (m_ring.count() != 0) {
            kivo::decoder::ReceivedMessage out;
            m_ring.pop(&out, 0);
        }
    }
    void TearDown() override { kivo::decoder::SetReaderTimeoutForTest(600); }

    void run(std::deque<Connection> script, bool use_gps = true) {
        TestClock clock(1ms);  // every wait of the reader in milliseconds; the time-out too
        clock.program_source = [this](timeval& now) {
            const std::int64_t us = program_us();
            now = {static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
            return m_clock_valid;
        };
        clock.synchronised_source = [this] { return m_clock_synchronised.value_or(m_clock_valid); };
        clock.steady_source = [this] { return steady_now(); };
        kivo::decoder::ReaderDependencies dependencies;
        dependencies.clock = &clock;
        dependencies.ring = &m_ring;
        dependencies.stamp_clock = &m_stamps;
        dependencies.mark_compatibility = [this](kivo::decoder::eMLATcompatibility value) {
            std::lock_guard guard(m_mutex);
            m_compatibility.push_back(static_cast<int>(value));
        };
        kivo::decoder::ReaderOptions options;
        options.rotation_bytes = m_rotation_bytes;
        options.ring_room_wait = 20ms;
        options.recording_disk = m_disk;
        kivo::sbs1tcp::ReadingContext reading;
        reading.use_gps_time = use_gps;
        kivo::decoder::th_reader(
            reading, &kScriptedReceiver,
            std::make_unique<ScriptedDriver>(std::move(script), m_steady_ms, m_stop, m_after_hook),
            &m_gps, dependencies, options, m_stop);
    }

    // Runs the script without GPS time; what the reader wrote to standard error.
    std::string run_for_stderr(std::deque<Connection> script) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        run(std::move(script), false);
        testing::internal::GetCapturedStdout();
        return testing::internal::GetCapturedStderr();
    }

    static std::string key(const char* name) {
        return Monitor::instance().impl.get(name).value_or("<unset>");
    }

    std::vector<ModeSMessage> ring_frames() {
        std::vector<ModeSMessage> frames;
        kivo::decoder::ReceivedMessage out;
        while (m_ring.pop(&out, 0) == 1) {
            frames.push_back(std::get<ModeSMessage>(out));
        }
        return frames;
    }

    std::vector<std::uint32_t> ring_addresses() {
        std::vector<std::uint32_t> addresses;
        for (const ModeSMessage& message : ring_frames()) {
            addresses.push_back(message.get_addr());
        }
        return addresses;
    }

    std::chrono::steady_clock::time_point steady_now() const {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(m_steady_ms));
    }

    // The program clock's time in microseconds: it stands, or moves on with the steady clock.
    std::int64_t program_us() const {
        const std::int64_t since = m_program_runs ? (m_steady_ms - kSteadyStartMs) * 1000 : 0;
        return m_program_seconds * 1'000'000 + since;
    }

    static constexpr std::int64_t kEvening = 1'700'000'000;  // 22:13:20 UTC
    // The fake GPS time's midnight: frames of seconds of day 0 agree with the clock.
    static constexpr std::int64_t kGpsMidnight = reader_test::kUtcDay * kDay;
    static constexpr std::int64_t kSteadyStartMs = 1'000'000;

    kivo::decoder::MessageRing m_ring{true};
    reader_test::FakeGps m_gps;
    kivo::decoder::StampClock m_stamps;
    kivo::libcommon::StopSignal m_stop;
    std::atomic<std::int64_t> m_steady_ms{kSteadyStartMs};
    std::mutex m_mutex;
    std::vector<int> m_compatibility;
    std::uint64_t m_rotation_bytes = 5 * 1024 * 1024;
    kivo::decoder::RecordingDisk m_disk;
    std::function<void()> m_after_hook;        // set: the driver runs the reader's before-wait hook
    bool m_clock_valid = true;                 // the program clock is synchronised
    std::optional<bool> m_clock_synchronised;  // for GPS time; empty: as it is valid
    std::int64_t m_program_seconds = kEvening;
    bool m_program_runs = false;  // the program clock moves on with the steady clock
};

}  // namespace reader_run
