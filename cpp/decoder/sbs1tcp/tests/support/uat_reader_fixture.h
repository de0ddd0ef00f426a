// UAT text lines and a reader rig with its own ring, clock and log, for the UAT reader tests.

#pragma once

#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <libcommon/cring.h>
#include <libcommon/impl/monitor_impl.h>
#include <libcommon/stop_signal.h>
#include <sbs1tcp/uat/uat_reader.h>
#include <timekeeping/system_time_keeper.h>

#include <test_support/uat_payload.h>

namespace uat_test {

using kivo::decoder::UATReader;
using kivo::libdecode::UATMessage;
using kivo::libdecode::testing::UATPayload;

// The program's time every message of these tests is stamped with.
inline constexpr timeval kProgramTime{1'700'000'000, 250'000};

// A downlink text line of the payload: '-' and two hexadecimal digits a byte.
inline std::string line_of(const UATPayload& payload) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text = "-";
    for (const std::uint8_t byte : payload.bytes()) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

// Lines of the two payload lengths, each with its own address.
inline std::string basic_line(std::uint32_t address = 0x111111) {
    return line_of(UATPayload(0, UATMessage::kBasicPayloadBytes, address));
}
inline std::string long_line(std::uint32_t address = 0x222222) {
    return line_of(UATPayload(1, UATMessage::kLongPayloadBytes, address));
}

// A reader with its own ring, clock, monitor, stop request and captured log lines.
template <unsigned RingSlots = 16>
class ReaderRig {
    // First, so that they outlive the reader's thread.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_printed;
    bool m_fake_steady = false;
    std::chrono::steady_clock::time_point m_steady{};
    mutable std::uint64_t m_steady_reads = 0;

    // The rig's steady time, real seconds.
    class RigClock final : public kivo::libcommon::Clock {
    public:
        explicit RigClock(const ReaderRig& rig) : m_rig(rig) {}
        Steady::time_point steady_now() const override {
            const std::lock_guard lock(m_rig.m_mutex);
            ++m_rig.m_steady_reads;
            return m_rig.m_fake_steady ? m_rig.m_steady : Steady::now();
        }
        std::chrono::milliseconds second() const override { return std::chrono::seconds(1); }

    private:
        const ReaderRig& m_rig;
    };
    RigClock m_steady_clock{*this};

public:
    explicit ReaderRig(UATReader::Mode mode = UATReader::Mode::TCP, std::uint16_t port = 0,
                       kivo::decoder::UATReaderTiming timing = {})
        : clock(clock_seams()),
          reader(port, mode, ring, clock, monitor, dependencies(), options(timing)) {}

    // Messages pushed so far, oldest first.
    std::vector<UATMessage> drain() {
        std::vector<UATMessage> out;
        UATReader::RingElement element;
        while (ring.pop(&element, 0) == 1) {
            out.push_back(std::get<UATMessage>(element));
        }
        return out;
    }

    std::vector<std::string> printed() const {
        const std::lock_guard lock(m_mutex);
        return m_printed;
    }
    std::string all_printed() const {
        std::string all;
        for (const auto& line : printed()) {
            all += line;
        }
        return all;
    }
    std::size_t printed_containing(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& line : printed()) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    std::string rx_connected() const { return monitor.get("rx_connected").value_or(""); }

    // The steady clock of pings, reports and time-outs is the real one until a test advances its
    // own (by 0: from the start, so no time read before goes back). Returns how often the clock
    // had been read up to then: every later read sees the new time.
    std::uint64_t advance(std::chrono::milliseconds by) {
        const std::lock_guard lock(m_mutex);
        m_fake_steady = true;
        m_steady += by;
        return m_steady_reads;
    }
    std::uint64_t steady_reads() const {
        const std::lock_guard lock(m_mutex);
        return m_steady_reads;
    }

    cring<UATReader::RingElement, RingSlots> ring{true};
    libcommon_impl::MonitorImpl monitor{[] { return std::int64_t{0}; }, "/nonexistent/"};
    kivo::libcommon::StopSignal outer_stop;  // stands in for the process-wide request
    std::string host = "127.0.0.1";
    timekeeping::SystemTimeKeeper clock;
    UATReader reader;

private:
    static timekeeping::SystemTimeKeeper::Seams clock_seams() {
        timekeeping::SystemTimeKeeper::Seams seams;
        seams.system_time = [] { return kProgramTime; };
        return seams;
    }

    kivo::decoder::UATReaderDependencies dependencies() {
        kivo::decoder::UATReaderDependencies d;
        d.clock = &m_steady_clock;
        d.print = [this](const std::string& text) {
            const std::lock_guard lock(m_mutex);
            m_printed.push_back(text);
        };
        d.stop = &outer_stop;
        return d;
    }
    kivo::decoder::UATReaderOptions options(kivo::decoder::UATReaderTiming timing) {
        kivo::decoder::UATReaderOptions o;
        o.timing = timing;
        o.host = [this] { return host; };
        return o;
    }
};

}  // namespace uat_test
