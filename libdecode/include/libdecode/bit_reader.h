// Reads frame fields by the bit numbers the standards give them.

#pragma once

// Bit fields of a frame, read by the standards' bit numbers.

#include <cstdint>

namespace kivo::libdecode {

// Reads bit fields of a frame in the standards' big-endian bit order: position n is bit
// 7 - (n mod 8) of byte n / 8. Built on frame byte 4, position p is ME bit p + 1.
// The bytes are not owned and there is no bounds check: callers stay inside the field
// (positions 0 to 55 of an ME field).
class BitReader {
public:
    explicit BitReader(const unsigned char* bytes) : m_bytes(bytes) {}

    unsigned get_bit(unsigned short n) const { return (m_bytes[n >> 3] >> (7 - (n & 7))) & 1u; }

    // Bits `first` to `last` inclusive, `first` most significant; 0 when first > last.
    // A span of more than 64 bits keeps its last 64.
    std::uint64_t get_value(unsigned short first, unsigned short last) const {
        std::uint64_t value = 0;
        for (unsigned n = first; n <= last; ++n) {
            value = (value << 1) | get_bit(static_cast<unsigned short>(n));
        }
        return value;
    }

private:
    const unsigned char* m_bytes;
};

}  // namespace kivo::libdecode
