// Turns a Comm-B MB field into the 64-bit word the register decoders read.

#pragma once

// Bit-order helpers for the 56-bit Comm-B field.

#include <cstddef>
#include <cstdint>
#include <span>

namespace kivo::libdecode::BitwiseUtils {

inline constexpr std::size_t kMbFieldBytes = 7;
inline constexpr std::size_t kMbFieldOffset = 4;  // frame byte that holds MB bits 1-8

// Mirrors a 56-bit word: bit n goes to bit 55-n. Bits 56-63 are dropped. Its own inverse.
constexpr std::uint64_t reverse_56_bits(std::uint64_t x) {
    x = ((x >> 1) & 0x5555555555555555ULL) | ((x & 0x5555555555555555ULL) << 1);
    x = ((x >> 2) & 0x3333333333333333ULL) | ((x & 0x3333333333333333ULL) << 2);
    x = ((x >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((x & 0x0F0F0F0F0F0F0F0FULL) << 4);
    x = ((x >> 8) & 0x00FF00FF00FF00FFULL) | ((x & 0x00FF00FF00FF00FFULL) << 8);
    x = ((x >> 16) & 0x0000FFFF0000FFFFULL) | ((x & 0x0000FFFF0000FFFFULL) << 16);
    x = (x >> 32) | (x << 32);
    return x >> 8;
}

// The MB word of a 7-byte MB field: MB bit n (1-56, bit 1 the top bit of the first byte)
// lands at bit n-1; bits 56-63 are zero.
constexpr std::uint64_t mb_field_as_uint64(std::span<const std::uint8_t, kMbFieldBytes> mb) {
    std::uint64_t in_transmission_order = 0;
    for (const std::uint8_t byte : mb) {
        in_transmission_order = (in_transmission_order << 8) | byte;
    }
    return reverse_56_bits(in_transmission_order);
}

// The MB word of a 14-byte DF20/DF21 frame (MB = frame bytes 4 to 10).
inline std::uint64_t mode_s_message_as_uint64(const unsigned char* frame) {
    return mb_field_as_uint64(
        std::span<const std::uint8_t, kMbFieldBytes>(frame + kMbFieldOffset, kMbFieldBytes));
}

}  // namespace kivo::libdecode::BitwiseUtils
