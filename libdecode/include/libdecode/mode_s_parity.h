#pragma once

#include <cstdint>
#include <span>

namespace kivo::libdecode {

// The Mode-S parity of a frame's data bits (the frame without its last 3 bytes): the remainder
// of the data followed by 24 zero bits, divided by the generator 0x1FFF409. DF 11, 17 and 18
// carry it as it stands; the other formats carry it XOR the aircraft address.
std::uint32_t mode_s_parity(std::span<const std::uint8_t> data);

}  // namespace kivo::libdecode
