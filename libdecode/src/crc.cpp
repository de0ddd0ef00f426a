#include "libdecode/crc.h"

#include <array>

namespace kivo::libdecode {

namespace {

constexpr std::uint32_t kGenerator = 0xFFF409;  // 0x1FFF409 without its leading bit

// The remainder of each byte value followed by 24 zero bits, so the parity advances a byte at
// a time.
constexpr std::array<std::uint32_t, 256> make_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t remainder = byte << 16;
        for (int bit = 0; bit < 8; ++bit) {
            remainder = (remainder & 0x800000) != 0 ? (remainder << 1) ^ kGenerator : remainder << 1;
        }
        table[byte] = remainder & 0xFFFFFF;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kTable = make_table();

}  // namespace

std::uint32_t mode_s_parity(const std::uint8_t* data, std::size_t length) {
    std::uint32_t remainder = 0;
    for (std::size_t i = 0; i < length; ++i) {
        remainder = ((remainder << 8) ^ kTable[((remainder >> 16) ^ data[i]) & 0xFF]) & 0xFFFFFF;
    }
    return remainder;
}

}  // namespace kivo::libdecode
