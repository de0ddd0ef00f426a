#include "libdecode/mode_s_parity.h"

#include <array>

namespace kivo::libdecode {

namespace {

constexpr std::uint32_t kGenerator = 0xFFF409;  // 0x1FFF409 without its x^24 term

// The remainder of each byte value followed by 24 zero bits, for a byte-at-a-time division.
constexpr std::array<std::uint32_t, 256> make_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t remainder = byte << 16;
        for (int bit = 0; bit < 8; ++bit) {
            remainder = (remainder & 0x800000) ? (remainder << 1) ^ kGenerator : remainder << 1;
        }
        table[byte] = remainder & 0xFFFFFF;
    }
    return table;
}

constexpr auto kTable = make_table();

}  // namespace

std::uint32_t mode_s_parity(std::span<const std::uint8_t> data) {
    std::uint32_t remainder = 0;
    for (const std::uint8_t byte : data) {
        remainder = ((remainder << 8) ^ kTable[((remainder >> 16) ^ byte) & 0xFF]) & 0xFFFFFF;
    }
    return remainder;
}

}  // namespace kivo::libdecode
