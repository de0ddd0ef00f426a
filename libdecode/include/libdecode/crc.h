// Computes the Mode-S parity that frames are checked and addressed by.

#pragma once

// The Mode-S parity.

#include <cstddef>
#include <cstdint>
#include <span>

namespace kivo::libdecode {

// The 24-bit Mode-S parity: the remainder of the data bits, followed by 24 zero bits, divided by
// the generator 0x1FFF409, most significant bit first, with no initial value and no final
// inversion. For a frame with its parity intact it equals the frame's last three bytes
// (XOR the address in the formats that overlay it).
std::uint32_t mode_s_parity(const std::uint8_t* data, std::size_t length);

inline std::uint32_t mode_s_parity(std::span<const std::uint8_t> data) {
    return mode_s_parity(data.data(), data.size());
}

}  // namespace kivo::libdecode
