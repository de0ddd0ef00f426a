// The Mode-S parity from precomputed tables, cheap enough for every received frame.

#include "libdecode/crc.h"

#include <array>
#include <bit>
#include <cstring>

namespace kivo::libdecode {

namespace {

constexpr std::uint32_t kGenerator = 0xFFF409;  // 0x1FFF409 without its leading bit
constexpr std::uint32_t kMask = 0xFFFFFF;

// kTables[k][b]: the remainder of the byte value b followed by 8k + 24 zero bits. The
// remainder of several bytes at once is the XOR of one entry per byte, which takes a frame's
// 4 or 11 data bytes in one or two steps instead of one step per byte.
using Table = std::array<std::uint32_t, 256>;

constexpr std::uint32_t shift_byte(std::uint32_t remainder) {
    for (int bit = 0; bit < 8; ++bit) {
        remainder = (remainder & 0x800000) != 0 ? (remainder << 1) ^ kGenerator : remainder << 1;
    }
    return remainder & kMask;
}

constexpr std::array<Table, 8> make_tables() {
    std::array<Table, 8> tables{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t remainder = shift_byte(byte << 16);
        tables[0][byte] = remainder;
        for (std::size_t k = 1; k < tables.size(); ++k) {
            remainder = shift_byte(remainder);
            tables[k][byte] = remainder;
        }
    }
    return tables;
}

constexpr std::array<Table, 8> kTables = make_tables();

// The remainder of the `count` bytes of `value`, most significant first.
template <std::size_t count, typename Word>
std::uint32_t fold(Word value) {
    std::uint32_t remainder = 0;
    for (std::size_t k = 0; k < count; ++k) {
        remainder ^= kTables[k][static_cast<std::uint8_t>(value >> (8 * k))];
    }
    return remainder;
}

std::uint64_t read_big_endian64(const std::uint8_t* data) {
    std::uint64_t value;
    std::memcpy(&value, data, sizeof value);
    return std::endian::native == std::endian::little ? __builtin_bswap64(value) : value;
}

std::uint32_t read_big_endian32(const std::uint8_t* data) {
    std::uint32_t value;
    std::memcpy(&value, data, sizeof value);
    return std::endian::native == std::endian::little ? __builtin_bswap32(value) : value;
}

}  // namespace

std::uint32_t mode_s_parity(const std::uint8_t* data, std::size_t length) {
    std::uint32_t remainder = 0;
    std::size_t at = 0;
    // Appending n bytes d: new remainder = (remainder * x^(8n) + d * x^24) mod G
    //                                    = ((remainder * x^(8n - 24) + d) * x^24) mod G.
    for (; length - at >= 8; at += 8) {
        const auto value = (std::uint64_t{remainder} << 40) ^ read_big_endian64(data + at);
        remainder = fold<8>(value);
    }
    if (length - at >= 4) {
        const auto value = (remainder << 8) ^ read_big_endian32(data + at);
        remainder = fold<4>(value);
        at += 4;
    }
    if (length - at >= 3) {
        const std::uint32_t value =
            std::uint32_t{data[at]} << 16 | std::uint32_t{data[at + 1]} << 8 | data[at + 2];
        remainder = fold<3>(remainder ^ value);
        at += 3;
    }
    for (; at < length; ++at) {
        remainder = ((remainder << 8) & kMask) ^ kTables[0][((remainder >> 16) ^ data[at]) & 0xFF];
    }
    return remainder;
}

}  // namespace kivo::libdecode
