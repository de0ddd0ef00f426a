// Reads, checks and fills the packet protocol's packets.

#include "libcommon/packet.h"

#include <algorithm>
#include <cstring>

// Checks packets as they arrive and reads and writes little-endian numbers in their payload. The
// header's length field may claim more than a packet can hold, so readers cut it to kMaxPayload
// before they rely on it. A datagram goes through parse_datagram in one step, while a stream
// reader fills whatever stream_gap returns and advances the received counts itself. read_result
// and copy_text then work on views into the packet's own payload, so the packet must outlive them.
std::optional<std::uint32_t> sPacket::readU32(std::size_t offset) const {
    const std::size_t used = std::min<std::size_t>(length(), kMaxPayload);
    if (offset > used || used - offset < 4) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(payload[offset]) |
           (static_cast<std::uint32_t>(payload[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(payload[offset + 2]) << 16) |
           (static_cast<std::uint32_t>(payload[offset + 3]) << 24);
}

std::optional<std::int32_t> sPacket::readI32(std::size_t offset) const {
    const auto value = readU32(offset);
    if (!value) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*value);
}

void sPacket::writeU16(std::size_t offset, std::uint16_t v) {
    // The limit is the payload area, not length(): the header is left alone, and a write that does
    // not fit is dropped silently.
    if (offset > kPayloadArea - 2) {
        return;
    }
    payload[offset] = static_cast<std::uint8_t>(v);
    payload[offset + 1] = static_cast<std::uint8_t>(v >> 8);
}

void sPacket::writeU32(std::size_t offset, std::uint32_t v) {
    if (offset > kPayloadArea - 4) {
        return;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        // Lowest byte first: 0x11223344 is stored as 44 33 22 11.
        payload[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

std::span<const std::uint8_t> sPacket::body() const {
    return {payload.data(), std::min<std::size_t>(length(), kMaxPayload)};
}

namespace packet {

HeaderCheck check_header(const sPacket& p, bool check_type) {
    if (p.magic() != sPacket::kMagic) {
        return HeaderCheck::bad_magic;
    }
    if (check_type && p.type() > sPacket::kMaxType) {
        return HeaderCheck::bad_type;
    }
    if (p.length() > sPacket::kMaxPayload) {
        return HeaderCheck::bad_length;
    }
    return HeaderCheck::ok;
}

int parse_datagram(std::span<const std::uint8_t> datagram, sPacket& out) {
    if (datagram.size() < sPacket::kHeaderSize) {
        return -2;
    }
    // Checked in a scratch packet, so out stays untouched when -2 is returned.
    sPacket candidate;
    std::memcpy(candidate.header.data(), datagram.data(), sPacket::kHeaderSize);
    if (check_header(candidate, false) != HeaderCheck::ok ||
        datagram.size() != sPacket::kHeaderSize + candidate.length()) {
        return -2;
    }
    std::memcpy(out.header.data(), candidate.header.data(), sPacket::kHeaderSize);
    std::memcpy(out.payload.data(), datagram.data() + sPacket::kHeaderSize, candidate.length());
    return static_cast<int>(datagram.size());
}

std::span<std::uint8_t> stream_gap(sPacket& p) {
    if (p.header_received < sPacket::kHeaderSize) {
        return {p.header.data() + p.header_received, sPacket::kHeaderSize - p.header_received};
    }
    // A length of 0 gives an empty span as soon as the header is complete, which means the packet
    // is finished.
    const std::size_t length = std::min<std::size_t>(p.length(), sPacket::kMaxPayload);
    if (p.payload_received < length) {
        return {p.payload.data() + p.payload_received, length - p.payload_received};
    }
    return {};
}

std::optional<Result> read_result(const sPacket& p) {
    if (p.type() != PT_RESULT) {
        return std::nullopt;
    }
    const auto code = p.readI32(0);
    if (!code) {
        return std::nullopt;
    }
    // readI32 succeeded, so the body has at least 4 bytes and subspan cannot run past it; exactly
    // 4 leave an empty rest.
    const auto body = p.body();
    return Result{*code, body.subspan(4)};
}

std::size_t copy_text(std::span<const std::uint8_t> text, std::span<char> out) {
    if (out.empty()) {
        return 0;
    }
    const auto end = std::find(text.begin(), text.end(), std::uint8_t{0});
    // One place is kept for the terminator: "abcdef" into 4 chars gives "abc" and returns 3.
    const std::size_t n = std::min(static_cast<std::size_t>(end - text.begin()), out.size() - 1);
    std::memcpy(out.data(), text.data(), n);
    out[n] = '\0';
    return n;
}

}  // namespace packet
