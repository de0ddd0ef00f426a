// Builds SNTP requests and checks the replies.

#pragma once

// The SNTP packet layout.

#include <sys/time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace libcommon::ntp {

// SNTP packet layout (all fields big-endian).
inline constexpr std::size_t kPacketSize = 48;
// Replies are read into a buffer of this size; extension fields beyond it are dropped.
inline constexpr std::size_t kMaxReplySize = 68;
inline constexpr std::uint8_t kClientRequestHeader = 0x1B;  // LI 0, version 3, mode 3 (client)
inline constexpr std::uint32_t kUnixToNtpSeconds = 2208988800U;
// The fraction scale used both ways (2^32 - 1, not 2^32).
inline constexpr double kFractionScale = 4294967295.0;

// A 64-bit NTP time: seconds since 1900 modulo 2^32 and a 32-bit fraction.
struct Timestamp {
    std::uint32_t seconds = 0;
    std::uint32_t fraction = 0;

    bool operator==(const Timestamp&) const = default;
};

// Local time as sent on the wire: Unix seconds + 2208988800 modulo 2^32, and the microseconds
// scaled by 1e-6 * (2^32 - 1) and truncated.
Timestamp from_timeval(const timeval& time);

// later - earlier in seconds. The seconds are compared modulo 2^32, so the result is right
// across the 2036 era rollover as long as the two times lie within 68 years of each other.
double seconds_between(Timestamp later, Timestamp earlier);

// The 48-byte client request carrying `transmit` in bytes 40-47.
std::array<std::uint8_t, kPacketSize> make_request(Timestamp transmit);

struct Reply {
    std::uint8_t leap = 0;  // leap indicator, 3: the server's clock is not synchronised
    std::uint8_t mode = 0;  // 4: server
    std::uint8_t stratum = 0;
    Timestamp originate;  // bytes 24-31: our transmit time, echoed
    Timestamp receive;    // bytes 32-39: T2
    Timestamp transmit;   // bytes 40-47: T3
};

enum class ReplyCheck {
    Accepted,
    TooShort,         // fewer than 48 bytes
    NotOurRequest,    // the originate field is not the transmit time we sent
    NotAServerReply,  // a mode other than 4 (server)
    KissOfDeath,      // stratum 0: the server asks us to back off
    Unsynchronised,   // leap indicator 3 (alarm), or stratum above 15
    NoTransmitTime,   // a transmit time of 0
};

// Judges one datagram that already came from the server's address and port. Length first, then
// the originate field and the mode, and only then the stratum, so that neither a short datagram
// nor anything but a server's reply to this request can pass as a back-off request; a reply
// that a client must refuse (RFC 4330) comes last. `reply` is filled unless TooShort.
ReplyCheck check_reply(std::span<const std::uint8_t> bytes, Timestamp sent, Reply& reply);

}  // namespace libcommon::ntp
