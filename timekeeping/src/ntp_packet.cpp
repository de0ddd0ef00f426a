// SNTP packet encoding, reply checks and timestamp arithmetic.

#include "timekeeping/ntp_packet.h"

namespace libcommon::ntp {
namespace {

constexpr std::uint8_t kServerMode = 4;
constexpr std::uint8_t kLeapAlarm = 3;

// Reads a big-endian word: bytes 01 02 03 04 give 0x01020304. The caller must make sure that four
// bytes exist at the position. Widening before the shift keeps the top byte out of a signed int's
// sign bit.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

void write_u32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
    bytes[at] = static_cast<std::uint8_t>(value >> 24);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 16);
    bytes[at + 2] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 3] = static_cast<std::uint8_t>(value);
}

Timestamp read_timestamp(std::span<const std::uint8_t> bytes, std::size_t at) {
    return {read_u32(bytes, at), read_u32(bytes, at + 4)};
}

}  // namespace

// Moves the seconds to the NTP epoch modulo 2^32 and turns microseconds into a binary fraction.
// The limits below matter because converting an out-of-range double to an integer is undefined.
Timestamp from_timeval(const timeval& time) {
    const auto seconds = static_cast<std::uint32_t>(static_cast<std::int64_t>(time.tv_sec) +
                                                    std::int64_t{kUnixToNtpSeconds});
    const double fraction = static_cast<double>(time.tv_usec) * 1e-6 * kFractionScale;
    // A normalised timeval keeps the product within [0, 2^32 - 1).
    const auto scaled =
        fraction <= 0.0
            ? 0U
            : (fraction >= kFractionScale ? 0xFFFFFFFFU : static_cast<std::uint32_t>(fraction));
    return {seconds, scaled};
}

double seconds_between(Timestamp later, Timestamp earlier) {
    // The unsigned difference wraps and is then read as signed, so a counter rollover does no
    // harm: 5 minus 4294967290 gives 11. This holds while the times are less than 2^31 s, about 68
    // years, apart.
    const auto whole = static_cast<std::int32_t>(later.seconds - earlier.seconds);
    const double fraction =
        (static_cast<double>(later.fraction) - static_cast<double>(earlier.fraction)) /
        kFractionScale;
    // The fraction may be negative and corrects the whole part: 10.25 minus 8.75 is 2 - 0.5 = 1.5.
    return static_cast<double>(whole) + fraction;
}

// Fields other than the header byte and the transmit time stay zero.
std::array<std::uint8_t, kPacketSize> make_request(Timestamp transmit) {
    std::array<std::uint8_t, kPacketSize> request{};
    request[0] = kClientRequestHeader;
    write_u32(request, 40, transmit.seconds);
    write_u32(request, 44, transmit.fraction);
    return request;
}

// Fills the reply and classifies it by the first test that fails. For a datagram that is too short
// the reply is left untouched, as the reads below rely on the full length.
ReplyCheck check_reply(std::span<const std::uint8_t> bytes, Timestamp sent, Reply& reply) {
    if (bytes.size() < kPacketSize) {
        return ReplyCheck::TooShort;
    }
    // The first byte packs leap, version and mode: 0x24 gives leap 0 and mode 4, a normal server
    // reply.
    reply.leap = static_cast<std::uint8_t>(bytes[0] >> 6);
    reply.mode = static_cast<std::uint8_t>(bytes[0] & 0x07);
    reply.stratum = bytes[1];
    reply.originate = read_timestamp(bytes, 24);
    reply.receive = read_timestamp(bytes, 32);
    reply.transmit = read_timestamp(bytes, 40);
    // Comes before the other verdicts, so that a packet which does not echo our request cannot end
    // the burst as a kiss of death.
    if (reply.originate != sent) {
        return ReplyCheck::NotOurRequest;
    }
    if (reply.mode != kServerMode) {
        return ReplyCheck::NotAServerReply;
    }
    // A back-off request carries leap indicator 3 itself, so the stratum goes first.
    if (reply.stratum == 0) {
        return ReplyCheck::KissOfDeath;
    }
    // Leaves stratum 1 to 15 as usable.
    if (reply.leap == kLeapAlarm || reply.stratum > 15) {
        return ReplyCheck::Unsynchronised;
    }
    if (reply.transmit == Timestamp{}) {
        return ReplyCheck::NoTransmitTime;
    }
    return ReplyCheck::Accepted;
}

}  // namespace libcommon::ntp
