#pragma once

// The packet protocol's packets, types and transports.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// Transport of a packet-protocol endpoint. ANY is a request only (UDP, then TCP); HTTP is refused.
enum class PROTO_MODE : int { TCP = 0, UDP = 1, HTTP = 2, ANY = 3, UDP_TRUNK = 4 };
enum class PROTO_ROLE : int { CLIENT = 0, SERVER = 1 };

// Packet types (the header's type byte).
enum PacketType : std::uint8_t {
    PT_RESULT = 0,
    PT_HELLO = 1,
    PT_LOGIN = 2,
    PT_NOOP = 3,
    PT_KEY = 5,
    PT_UDP_REQUEST = 6,
    PT_LOGIN_ALT = 7,
    PT_LOGIN_UDP = 10,
    PT_WAIT = 11,
    PT_TIME = 12,
    PT_AC_DATA = 32,
    PT_STATS = 33,
    PT_NOOP_STAT = 35,
    PT_AC_DATA_TRUNK = 37,
    PT_AC_DATA_META = 38,
    PT_AC_DATA_META_TRUNK = 39,
    PT_ADMIN_FIRST = 48,
    PT_ADMIN_LAST = 61,
};

// One packet: the 12 header bytes as on the wire (little-endian), the payload area and the
// progress of a receive in parts. Header layout:
//   0..1 magic 0x0A 0x0B, 2..3 trunk id, 4..7 session, 8 type, 9 id, 10..11 payload length.
struct sPacket {
    static constexpr std::size_t kHeaderSize = 12;
    static constexpr std::size_t kMaxPayload = 1400;
    static constexpr std::size_t kPayloadArea = 1408;
    static constexpr std::uint16_t kMagic = 0x0B0A;
    static constexpr std::uint8_t kFreshType = 102;
    static constexpr std::uint8_t kMaxType = 101;

    std::array<std::uint8_t, kHeaderSize> header{};
    std::array<std::uint8_t, kPayloadArea> payload{};
    std::uint16_t header_received = 0;
    std::uint16_t payload_received = 0;

    // A fresh record: all zero but the type, which no valid packet has.
    sPacket() { header[8] = kFreshType; }

    std::uint16_t magic() const { return get16(0); }
    std::uint16_t trunkId() const { return get16(2); }
    std::uint32_t session() const { return get32(4); }
    std::uint8_t type() const { return header[8]; }
    std::uint8_t id() const { return header[9]; }
    std::uint16_t length() const { return get16(10); }
    void setMagic(std::uint16_t v) { put16(0, v); }
    void setTrunkId(std::uint16_t v) { put16(2, v); }
    void setSession(std::uint32_t v) { put32(4, v); }
    void setType(std::uint8_t v) { header[8] = v; }
    void setId(std::uint8_t v) { header[9] = v; }
    void setLength(std::uint16_t v) { put16(10, v); }

    // Payload fields of a received packet: empty when the field does not lie within its length.
    std::optional<std::uint32_t> readU32(std::size_t offset) const;
    std::optional<std::int32_t> readI32(std::size_t offset) const;
    // Payload fields of a packet being built; an offset beyond the payload area is ignored.
    void writeU16(std::size_t offset, std::uint16_t v);
    void writeU32(std::size_t offset, std::uint32_t v);
    void writeI32(std::size_t offset, std::int32_t v) {
        writeU32(offset, static_cast<std::uint32_t>(v));
    }
    // The payload bytes that the length covers (at most kMaxPayload).
    std::span<const std::uint8_t> body() const;

    void clearProgress() { header_received = payload_received = 0; }

private:
    std::uint16_t get16(std::size_t at) const {
        return static_cast<std::uint16_t>(header[at] | (header[at + 1] << 8));
    }
    std::uint32_t get32(std::size_t at) const {
        return static_cast<std::uint32_t>(header[at]) |
               (static_cast<std::uint32_t>(header[at + 1]) << 8) |
               (static_cast<std::uint32_t>(header[at + 2]) << 16) |
               (static_cast<std::uint32_t>(header[at + 3]) << 24);
    }
    void put16(std::size_t at, std::uint16_t v) {
        header[at] = static_cast<std::uint8_t>(v);
        header[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    void put32(std::size_t at, std::uint32_t v) {
        for (std::size_t i = 0; i < 4; ++i) {
            header[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    }
};

namespace packet {

// Checks of a complete header, in the order a receive applies them.
enum class HeaderCheck { ok, bad_magic, bad_length, bad_type };
HeaderCheck check_header(const sPacket& packet, bool check_type);

// One datagram as a packet: its size (12 + length), or -2 when it is shorter than a header, has
// the wrong magic, a length above 1400 or a size other than 12 + length.
int parse_datagram(std::span<const std::uint8_t> datagram, sPacket& out);

// The bytes a stream receive still needs into `packet` (header first, then payload), and where
// they go. Empty span when the packet is complete.
std::span<std::uint8_t> stream_gap(sPacket& packet);

// A result packet's code and, when the payload holds one, its text (up to the terminator or the
// payload's end). Empty when the packet is no result of at least 4 bytes.
struct Result {
    std::int32_t code = 0;
    std::span<const std::uint8_t> text;
};
std::optional<Result> read_result(const sPacket& packet);

// Copies `text` into `out` up to its first NUL, cut to fit, always terminated (unless `out` is
// empty). Returns the characters copied.
std::size_t copy_text(std::span<const std::uint8_t> text, std::span<char> out);

}  // namespace packet
