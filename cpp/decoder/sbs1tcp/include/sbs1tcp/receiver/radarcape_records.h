// The latest Radarcape status record, as the GPS time side reads it.

#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace kivo::decoder {

// The latest Radarcape status frame, as the GPS side reads it. The starting values stand for
// "no status frame yet".
struct radarcape_status_info_t {
    unsigned flags_bit7 = 2;    // flags & 0x80: GPS stamps already count the current second
    unsigned flags_bit0 = 2;    // 1: GPS fix
    unsigned flags_bits12 = 3;  // 0 bit 1 clear, 2 bits 1 and 2 set, 1 bit 1 only
    unsigned flags_bit3 = 2;    // 1: antenna OK
    std::int8_t status = 127;
    std::chrono::steady_clock::time_point received{};

    // From the body of a status frame (timestamp, signal, payload).
    void update(const std::uint8_t* body, std::chrono::steady_clock::time_point now);
};

// A Radarcape GPS record: 24 bytes, of which the position is read; little-endian IEEE 754
// single precision.
struct beast_gps_info_t {
    std::array<std::uint8_t, 24> bytes{};

    // From the body of a GPS frame, `body_length` bytes of it received.
    static beast_gps_info_t from_body(const std::uint8_t* body, unsigned body_length);

    float latitude() const { return float_at(0); }
    float longitude() const { return float_at(4); }
    float altitude_feet() const { return float_at(8); }

private:
    float float_at(unsigned offset) const;
};

}  // namespace kivo::decoder
