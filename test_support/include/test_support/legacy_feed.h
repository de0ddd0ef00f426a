// Payloads, scaled seams and a manual clock for the legacy feed's tests.

#pragma once

// Payloads and scaled time for the legacy feed's tests.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <bs/bs_context.h>
#include <kivo/proto/kivo.pb.h>
#include <test_support/eventually.h>

namespace feed_test {

using Payload = kivo::proto::AC_KIVO_RECEIVER_FRAME_PAYLOAD;
using Position = std::optional<std::pair<float, float>>;

inline constexpr std::uint32_t kOnGround = 1;
inline constexpr std::uint32_t kNoPosition = 2;

inline Payload payload(std::uint32_t address, std::int64_t timestamp_ms, Position position = {},
                       std::optional<std::uint32_t> flags = {}, const char* callsign = nullptr) {
    Payload p;
    kivo::proto::AC& ac = *p.mutable_ac();
    ac.set_icao24address(address);
    ac.set_timestamp_msec(static_cast<std::uint64_t>(timestamp_ms));
    if (position) {
        ac.set_latitude(position->first);
        ac.set_longitude(position->second);
    }
    if (flags) {
        ac.set_flags(*flags);
    }
    if (callsign != nullptr) {
        ac.set_callsign(callsign);
    }
    p.mutable_ems();
    return p;
}

// The time source's seconds since 1970 at the start of a test's feed.
inline constexpr std::int64_t kTimeSourceStart = 1'700'000'000;

// Context seams whose feed second lasts `second`; the time source's seconds advance with it
// from a fixed start. The waits for the service's hello, log-in answers and payloads are
// seconds, not the service's twenty, so a lost answer still ends a link soon, but a sanitised
// run on a loaded machine is never cut off by them; tests that need one to run out set it.
inline bs::BSContext::Seams scaled_seams(std::chrono::steady_clock::duration second) {
    bs::BSContext::Seams seams;
    seams.second = second;
    const auto origin = std::chrono::steady_clock::now();
    seams.time_source = [origin, second] {
        return kTimeSourceStart + (std::chrono::steady_clock::now() - origin) / second;
    };
    using namespace std::chrono_literals;
    seams.protocol.udp_wait_answer = seams.protocol.udp_login_result = 150ms;
    seams.protocol.hello = seams.protocol.login_result = seams.protocol.session_key = 10000ms;
    seams.protocol.switch_answer = seams.protocol.payload = 10000ms;
    return seams;
}

// The context's steady clock, moved only by the test in whole feed seconds. Every read is
// counted, so a test can let the loop make its passes while the time stands still.
class ManualClock {
public:
    explicit ManualClock(std::chrono::steady_clock::duration second) : m_second(second) {}
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    std::function<std::chrono::steady_clock::time_point()> seam() {
        return [this] {
            ++m_reads;
            return m_origin + m_seconds.load() * m_second;
        };
    }
    // The time source's seconds, from the fixed start, moved by the same hand: payload ages
    // then stand still with the steady clock.
    std::function<std::int64_t()> time_source() {
        return [this] { return kTimeSourceStart + m_seconds.load(); };
    }
    void advance(int seconds) { m_seconds += seconds; }
    // Whether the clock was read `reads` more times, with the time standing, within the limit.
    bool hold(std::uint64_t reads, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const std::uint64_t until = m_reads.load() + reads;
        return test_support::eventually([&] { return m_reads.load() >= until; }, limit);
    }

private:
    const std::chrono::steady_clock::duration m_second;
    const std::chrono::steady_clock::time_point m_origin = std::chrono::steady_clock::now();
    std::atomic<int> m_seconds{0};
    std::atomic<std::uint64_t> m_reads{0};
};

}  // namespace feed_test
