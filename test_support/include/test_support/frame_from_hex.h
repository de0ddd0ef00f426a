// Builds test frames from their hexadecimal text.

#pragma once

// Builds test frames from their hexadecimal text.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "libdecode/mode_s_message.h"

namespace kivo::libdecode::testing {

inline std::vector<std::uint8_t> bytes_from_hex(std::string_view hex) {
    const auto nibble = [hex](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9')
            return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f')
            return static_cast<std::uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F')
            return static_cast<std::uint8_t>(c - 'A' + 10);
        throw std::invalid_argument("not a hex digit in '" + std::string(hex) + "'");
    };
    if (hex.size() % 2 != 0) {
        throw std::invalid_argument("odd number of hex digits in '" + std::string(hex) + "'");
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return bytes;
}

// A frame of 14 or 28 hex digits (its length must match its downlink format), received at
// `seconds` past the epoch, with the given cached address (0: derived from the frame).
inline ModeSMessage frame_from_hex(std::string_view hex, std::uint32_t seconds = 0,
                                   std::uint32_t address = 0) {
    const auto bytes = bytes_from_hex(hex);
    ModeSMessage message{};
    if (bytes.empty()) {
        throw std::invalid_argument("empty frame");
    }
    message.frame[0] = bytes[0];
    if (bytes.size() != message.length()) {
        throw std::invalid_argument("frame '" + std::string(hex) + "' has the wrong length");
    }
    message.set_frame(bytes.data(), static_cast<unsigned>(bytes.size()), address);
    message.receive_time.tv_sec = seconds;
    return message;
}

}  // namespace kivo::libdecode::testing
