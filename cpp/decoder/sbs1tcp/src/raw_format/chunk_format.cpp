// Writes and parses the raw chunk header and encodes timestamp deltas.

#include "sbs1tcp/raw_format/chunk_format.h"

namespace kivo::decoder::raw_writer {

// Converts the seven-byte chunk header to and from bytes, and packs timestamp deltas into a
// variable number of bytes. Count and length are stored low byte first, so writer and parser must
// change together.
std::array<std::uint8_t, kChunkHeaderSize> serialize_chunk_header(const ChunkHeader& header) {
    return {
        header.flags,
        static_cast<std::uint8_t>(header.count),
        static_cast<std::uint8_t>(header.count >> 8),
        static_cast<std::uint8_t>(header.length),
        static_cast<std::uint8_t>(header.length >> 8),
        static_cast<std::uint8_t>(header.length >> 16),
        static_cast<std::uint8_t>(header.length >> 24),
    };
}

ChunkHeader parse_chunk_header(std::span<const std::uint8_t, kChunkHeaderSize> bytes) {
    ChunkHeader header;
    header.flags = bytes[0];
    header.count = static_cast<std::uint16_t>(bytes[1] | bytes[2] << 8);
    // Widened before shifting, as a high byte moved up 24 bits would not fit a signed int.
    header.length = std::uint32_t{bytes[3]} | std::uint32_t{bytes[4]} << 8 |
                    std::uint32_t{bytes[5]} << 16 | std::uint32_t{bytes[6]} << 24;
    return header;
}

// Writes the low seven bits first and marks the last byte with 0x80: 300 becomes 0x2C 0x82, and 0
// becomes the single byte 0x80. The caller provides room for up to 10 bytes.
std::size_t encode_timestamp_delta(std::uint64_t value, std::uint8_t* out) {
    std::size_t used = 0;
    while (value >= 0x80) {
        out[used++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
    }
    out[used++] = static_cast<std::uint8_t>(value | 0x80);
    return used;
}

}  // namespace kivo::decoder::raw_writer
