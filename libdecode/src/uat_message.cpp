// Builds UAT messages from text lines or payload bytes and reads their address.

#include "libdecode/uat_message.h"

#include <algorithm>
#include <stdexcept>

namespace kivo::libdecode {

namespace {

bool is_payload_length(std::size_t bytes) {
    return bytes == UATMessage::kBasicPayloadBytes || bytes == UATMessage::kLongPayloadBytes;
}

std::uint8_t hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<std::uint8_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<std::uint8_t>(c - 'A' + 10);
    }
    throw std::runtime_error("invalid hex char");
}

// Writes hex.size() / 2 bytes to out, which must have room for them.
void decode_hex(std::string_view hex, std::uint8_t* out) {
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        *out++ =
            static_cast<std::uint8_t>(hex_digit_value(hex[i]) << 4 | hex_digit_value(hex[i + 1]));
    }
}

}  // namespace

std::vector<std::uint8_t> h2a(std::string_view hex) {
    std::vector<std::uint8_t> bytes(hex.size() / 2);
    decode_hex(hex, bytes.data());
    return bytes;
}

UATMessage::UATMessage(std::string_view text) {
    // A direction character and an even number of digits, and no more digits than the longest
    // payload holds: checked before anything is read.
    if (text.size() <= 36 || text.size() % 2 == 0 || !is_payload_length(text.size() / 2)) {
        throw std::runtime_error("Invalid hex message data!");
    }
    switch (text[0]) {
        case '-':
            direction = MessageDirection::DOWNLINK;
            break;
        case '+':
            direction = MessageDirection::UPLINK;
            break;
        default:
            throw std::runtime_error("Invalid message direction!");
    }
    const std::string_view hex = text.substr(1);
    decode_hex(hex, payload_bytes.data());
    payload_size = static_cast<std::uint8_t>(hex.size() / 2);
}

UATMessage::UATMessage(MessageDirection message_direction, std::span<const std::uint8_t> payload)
    : direction(message_direction) {
    if (!is_payload_length(payload.size())) {
        throw std::runtime_error("Invalid payload length!");
    }
    std::copy(payload.begin(), payload.end(), payload_bytes.begin());
    payload_size = static_cast<std::uint8_t>(payload.size());
}

std::uint32_t UATMessage::address() const {
    if (payload_size < 4) {
        return 0;
    }
    return std::uint32_t{payload_bytes[1]} << 16 | std::uint32_t{payload_bytes[2]} << 8 |
           payload_bytes[3];
}

}  // namespace kivo::libdecode
