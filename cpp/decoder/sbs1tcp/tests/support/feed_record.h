// Aircraft records built value by value, for the tests of the feed payload.

#pragma once

// Aircraft records built value by value for the feed payload tests, at a realistic time: the
// conversion's time arithmetic must not overflow with seconds near 1.7e9.

#include <cstdint>

#include "libdecode/aircraft.h"
#include "sbs1tcp/feed/feed_payload.h"

namespace kivo::decoder::testing {

using libdecode::sAircraft;
using proto::AC_KIVO_RECEIVER_FRAME_PAYLOAD;

// The second of the record's last message.
inline constexpr std::int32_t kNow = 1'700'000'000;

// A sample time `seconds_ago` seconds before the last message, as the rings keep it.
constexpr std::int64_t ns_ago(std::int64_t seconds_ago) {
    return libdecode::seconds_to_ns(kNow - seconds_ago);
}

struct FeedRecord {
    sAircraft aircraft;

    FeedRecord() {
        aircraft.address = 0x4840D6;
        aircraft.last_message_time = {kNow, 0};
    }

    // Marks the value of `bit` known, last updated `age` seconds before the last message.
    FeedRecord& known(unsigned bit, std::int64_t age = 0) {
        aircraft.valid |= libdecode::aircraft_bit::mask(bit);
        aircraft.update_time[bit] = static_cast<std::uint32_t>(kNow - age);
        return *this;
    }

    // Known and set by the frame just decoded.
    FeedRecord& updated(unsigned bit) {
        aircraft.updated |= libdecode::aircraft_bit::mask(bit);
        return known(bit);
    }
};

// The payload with the program's clock at `clock_ns` (by default the last message's second).
inline AC_KIVO_RECEIVER_FRAME_PAYLOAD convert(
    const sAircraft& aircraft, std::int64_t clock_ns = ns_ago(0),
    ProtoConversionFlags flags = ProtoConversionFlags::ValidFields) {
    return network_utils_convert_sAircraftToProtoPayload(aircraft, flags,
                                                         [clock_ns] { return clock_ns; });
}

}  // namespace kivo::decoder::testing
