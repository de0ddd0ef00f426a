#pragma once

// The 32-byte aircraft record of the legacy feed's aircraft-data packets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The legacy fixed-layout aircraft record of the aircraft-data packets, 32 bytes little-endian:
//   0      address qualifier (with kExtendedAddress: low byte of the 32-bit address)
//   1..3   24-bit address (with kExtendedAddress: bytes 1..3 of the 32-bit address)
//   4..5   altitude: feet + 2000, or with kAltitude25ft the altitude in 25-foot steps
//   6..9   latitude, float      10..13 longitude, float
//   14..15 flags                16..17 ground speed (knots)   18..19 track (degrees)
//   20     emitter category     21..28 callsign (8 characters, blank- or NUL-padded)
//   29     status (bit 0: no altitude)                        30..31 squawk (four octal nibbles)
struct AC {
    static constexpr std::size_t kSize = 32;
    static constexpr std::uint16_t kExtendedAddress = 0x1000;
    static constexpr std::uint16_t kAltitude25ft = 0x8000;
    static constexpr std::uint8_t kNoAltitude = 0x01;

    std::uint32_t address = 0;
    std::uint8_t address_qualifier = 0;
    std::uint16_t altitude = 0;
    float latitude = 0;
    float longitude = 0;
    std::uint16_t flags = 0;
    std::uint16_t ground_speed_kt = 0;
    std::uint16_t track_deg = 0;
    std::uint8_t category = 0;
    std::array<char, 8> callsign{};
    std::uint8_t status = 0;
    std::uint16_t squawk = 0;

    void write(std::span<std::uint8_t, kSize> out) const;
    static AC read(std::span<const std::uint8_t, kSize> in);
};

// The metadata record that follows the aircraft records in the metadata packets, 32 bytes:
//   0..3 address   4..5 vertical rate (ft/min, signed)   6..7 IAS (kt)   8..9 TAS (kt)
//   10..11 Mach x 1000   12..13 heading x 10 (degrees)   14..15 selected altitude (ft)
//   16..17 pressure setting x 10 (mbar)   18 NIC   19 NACp   20 SIL   21 signal level
//   22..23 reserved (0)   24..27 message count   28..31 reserved (0)
struct AC_METADATA {
    static constexpr std::size_t kSize = 32;

    std::uint32_t address = 0;
    std::int16_t vertical_rate_fpm = 0;
    std::uint16_t ias_kt = 0;
    std::uint16_t tas_kt = 0;
    std::uint16_t mach_x1000 = 0;
    std::uint16_t heading_x10 = 0;
    std::uint16_t selected_altitude_ft = 0;
    std::uint16_t pressure_setting_x10 = 0;
    std::uint8_t nic = 0;
    std::uint8_t nac_p = 0;
    std::uint8_t sil = 0;
    std::uint8_t signal_level = 0;
    std::uint32_t message_count = 0;

    void write(std::span<std::uint8_t, kSize> out) const;
    static AC_METADATA read(std::span<const std::uint8_t, kSize> in);
};
