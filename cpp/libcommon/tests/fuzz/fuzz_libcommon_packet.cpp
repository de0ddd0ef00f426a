// Feeds arbitrary bytes to the packet parsers: as one datagram, and as a TCP stream cut into
// pieces of the sizes the first byte chooses, then reads every answer the protocol interprets.
#include <libcommon/packet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// The reads at fixed offsets are not preceded by a length check, so packets with short or empty
// bodies reach them too.
void interpret(const sPacket& p) {
    check(p.body().size() <= sPacket::kMaxPayload);
    if (const auto r = packet::read_result(p)) {
        std::array<char, 16> text{};
        check(packet::copy_text(r->text, text) < text.size());
    }
    (void)p.readU32(0);
    (void)p.readU32(4);
    (void)p.readI32(p.length());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sPacket datagram;
    if (packet::parse_datagram({data, size}, datagram) > 0) {
        interpret(datagram);
    }
    if (size == 0) {
        return 0;
    }
    // From 1 to 16 bytes a piece: a first byte of 35 gives 1 + 3 = 4.
    const std::size_t piece = 1 + data[0] % 16;
    sPacket stream;
    std::size_t at = 1;
    while (at < size) {
        const auto gap = packet::stream_gap(stream);
        // An empty gap means the packet is complete. This branch takes no input, so the loop
        // advances only because clearing the progress opens a gap again.
        if (gap.empty()) {
            interpret(stream);
            stream.clearProgress();
            continue;
        }
        // At least 1 here, and within both the gap and the remaining input.
        const std::size_t n = std::min({gap.size(), piece, size - at});
        std::memcpy(gap.data(), data + at, n);
        at += n;
        // The bytes are credited to one counter only, so a gap must not span header and payload. A
        // header is checked once, when its last byte arrives; if refused, the next bytes start a
        // new one.
        if (stream.header_received < sPacket::kHeaderSize) {
            stream.header_received = static_cast<std::uint16_t>(stream.header_received + n);
            if (stream.header_received == sPacket::kHeaderSize &&
                packet::check_header(stream, true) != packet::HeaderCheck::ok) {
                stream.clearProgress();
            }
        } else {
            stream.payload_received = static_cast<std::uint16_t>(stream.payload_received + n);
        }
        check(stream.payload_received <= sPacket::kMaxPayload);
    }
    return 0;
}
