// Builds UAT downlink payloads field by field, for the UAT decoder and reader tests.

#pragma once

// Builds UAT downlink payloads field by field, placed as the payload layout gives them: a field
// starts at bit `top_bit` of byte `byte` (bit 7 most significant) and runs on into the next
// bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "libdecode/uat_message.h"

namespace kivo::libdecode::testing {

class UATPayload {
public:
    // A payload of `size` bytes whose type code and 24-bit address are set.
    explicit UATPayload(unsigned type, std::size_t size = UATMessage::kLongPayloadBytes,
                        std::uint32_t address = 0xA1B2C3)
        : m_bytes(size) {
        put(0, 7, 5, type);
        put(1, 7, 24, address);
    }

    UATPayload& put(unsigned byte, unsigned top_bit, unsigned bits, std::uint32_t value) {
        const unsigned first = byte * 8 + (7 - top_bit);
        for (unsigned i = 0; i < bits; ++i) {
            const unsigned n = first + i;
            const auto mask = static_cast<std::uint8_t>(0x80u >> (n % 8));
            if ((value >> (bits - 1 - i)) & 1u) {
                m_bytes.at(n / 8) |= mask;
            } else {
                m_bytes.at(n / 8) &= static_cast<std::uint8_t>(~mask);
            }
        }
        return *this;
    }

    // State vector fields.
    UATPayload& latitude_raw(std::uint32_t raw) { return put(4, 7, 23, raw); }
    UATPayload& longitude_raw(std::uint32_t raw) { return put(6, 0, 24, raw); }
    UATPayload& gnss_altitude(bool gnss) { return put(9, 0, 1, gnss); }
    UATPayload& altitude_field(std::uint32_t v) { return put(10, 7, 12, v); }
    UATPayload& nic(std::uint32_t v) { return put(11, 3, 4, v); }
    UATPayload& air_ground(std::uint32_t v) { return put(12, 7, 2, v); }
    UATPayload& south(bool v) { return put(12, 4, 1, v); }
    UATPayload& north_south(std::uint32_t v) { return put(12, 3, 10, v); }
    UATPayload& west(bool v) { return put(13, 1, 1, v); }
    UATPayload& east_west(std::uint32_t v) { return put(13, 0, 10, v); }
    UATPayload& vertical_rate_barometric(bool v) { return put(15, 6, 1, v); }
    UATPayload& vertical_rate_down(bool v) { return put(15, 5, 1, v); }
    UATPayload& vertical_rate(std::uint32_t v) { return put(15, 4, 9, v); }
    UATPayload& ground_speed(std::uint32_t v) { return put(12, 3, 10, v); }
    UATPayload& angle_type(std::uint32_t v) { return put(13, 1, 2, v); }
    UATPayload& angle(std::uint32_t v) { return put(14, 7, 9, v); }

    // Mode status fields.
    UATPayload& callsign_words(std::uint16_t w1, std::uint16_t w2, std::uint16_t w3) {
        put(17, 7, 16, w1);
        put(19, 7, 16, w2);
        return put(21, 7, 16, w3);
    }
    // Eight characters of '0'-'9', 'A'-'Z' and ' ' behind an emitter category digit.
    UATPayload& callsign_text(const std::string& eight, unsigned category = 1) {
        std::array<unsigned, 9> digits{category};
        for (std::size_t i = 0; i < 8; ++i) {
            const char c = eight.at(i);
            digits[i + 1] = c == ' ' ? 36 : c <= '9' ? unsigned(c - '0') : unsigned(c - 'A' + 10);
        }
        const auto word = [&digits](std::size_t at) {
            return static_cast<std::uint16_t>(digits[at] * 1600 + digits[at + 1] * 40 +
                                              digits[at + 2]);
        };
        return callsign_words(word(0), word(3), word(6));
    }
    UATPayload& emergency_state(std::uint32_t v) { return put(23, 7, 3, v); }
    UATPayload& callsign_id(bool v) { return put(26, 1, 1, v); }

    std::span<const std::uint8_t> bytes() const { return m_bytes; }

    UATMessage message(
        std::int32_t seconds = 1000,
        UATMessage::MessageDirection direction = UATMessage::MessageDirection::DOWNLINK) const {
        UATMessage m(direction, m_bytes);
        m.receive_time.tv_sec = seconds;
        return m;
    }

private:
    std::vector<std::uint8_t> m_bytes;
};

// Raw position values for a latitude and longitude in degrees (360 / 2^24 per step).
inline std::uint32_t latitude_raw_of(double degrees) {
    return static_cast<std::uint32_t>((degrees < 0 ? degrees + 180 : degrees) * 16777216.0 / 360 +
                                      0.5);
}
inline std::uint32_t longitude_raw_of(double degrees) {
    return static_cast<std::uint32_t>((degrees < 0 ? degrees + 360 : degrees) * 16777216.0 / 360 +
                                      0.5);
}

}  // namespace kivo::libdecode::testing
