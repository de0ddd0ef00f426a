// One received UAT message, as it passes between threads.

#pragma once

// The UAT message record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libdecode/mode_s_message.h"

namespace kivo::libdecode {

// One received UAT (978 MHz) message. A plain value type beside ModeSMessage in the message
// ring: the payload lives in a fixed array sized for the longest downlink payload, so a slot
// never allocates and copies bytewise.
struct UATMessage {
    enum class MessageDirection : std::uint8_t {
        DOWNLINK = 1,
        UPLINK = 2,
    };
    // The payload type code, bits 7-3 of payload byte 0 (0 to 31).
    using MessageType = std::uint8_t;

    // Downlink payload lengths: type 0 is a basic message, types 1 to 31 long messages. Uplink
    // messages (432 bytes) are not decoded and are refused rather than kept.
    static constexpr std::size_t kBasicPayloadBytes = 18;
    static constexpr std::size_t kLongPayloadBytes = 34;

    MessageDirection direction = MessageDirection::DOWNLINK;
    std::array<std::uint8_t, kLongPayloadBytes> payload_bytes{};
    std::uint8_t payload_size = 0;  // bytes of payload_bytes in use
    sTimeval receive_time;          // set by the reader; 0 from the constructors
    e_timestamp_source_t timestamp_source = e_timestamp_source_t::UNKNOWN;

    UATMessage() = default;

    // A text line: '-' (downlink) or '+' (uplink) and the payload in hexadecimal digits.
    // Throws std::runtime_error "Invalid hex message data!" for a line of the wrong length,
    // "Invalid message direction!" for another first character and "invalid hex char" for a
    // non-hexadecimal digit.
    explicit UATMessage(std::string_view text);

    // Copies the payload; throws std::runtime_error "Invalid payload length!" unless it is 18 or
    // 34 bytes long.
    UATMessage(MessageDirection direction, std::span<const std::uint8_t> payload);

    std::span<const std::uint8_t> payload() const { return {payload_bytes.data(), payload_size}; }

    // Header fields; 0 for an empty payload.
    MessageType type() const { return payload_size == 0 ? 0 : payload_bytes[0] >> 3; }
    std::uint8_t address_qualifier() const {
        return payload_size == 0 ? 0 : payload_bytes[0] & 0x07;
    }
    std::uint32_t address() const;
};
static_assert(std::is_trivially_copyable_v<UATMessage>);

// hex.size() / 2 bytes, two hexadecimal digits (either case, high digit first) to a byte; a last
// unpaired digit is ignored. Throws std::runtime_error "invalid hex char" for any other
// character in a pair.
std::vector<std::uint8_t> h2a(std::string_view hex);

}  // namespace kivo::libdecode
