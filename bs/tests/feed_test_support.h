#pragma once

// Payloads and scaled time for the legacy feed's tests.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <bs/bs_context.h>
#include <kivo/proto/kivo.pb.h>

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

// Context seams whose feed second lasts `second`; the time source's seconds advance with it
// from a fixed start, and the log-in waits are short.
inline bs::BSContext::Seams scaled_seams(std::chrono::steady_clock::duration second) {
    constexpr std::int64_t kStart = 1'700'000'000;
    bs::BSContext::Seams seams;
    seams.second = second;
    const auto origin = std::chrono::steady_clock::now();
    seams.time_source = [origin, second] {
        return kStart + (std::chrono::steady_clock::now() - origin) / second;
    };
    using namespace std::chrono_literals;
    seams.protocol.udp_wait_answer = seams.protocol.udp_login_result = 150ms;
    seams.protocol.hello = seams.protocol.login_result = seams.protocol.session_key = 1000ms;
    seams.protocol.switch_answer = seams.protocol.payload = 1000ms;
    return seams;
}

}  // namespace feed_test
