// Reads the frame lines of a generated traffic stream into frames as the receiver hands them.

#pragma once

// Reads the "HEX SECONDS" lines that beast2lines.py makes of a trafficgen.py stream into
// frames as the receiver input hands them over: receive time and receiver time of day from
// the seconds, and the address of replies recovered from their parity.

#include <cstdint>
#include <istream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "libdecode/crc.h"
#include "libdecode/mode_s_message.h"

namespace kivo::tools {

// One line; nullopt when it is not a frame of 7 or 14 bytes and a time. `shift_seconds` moves
// the stream in time, so streams made from one start time do not all share it.
inline std::optional<libdecode::ModeSMessage> frame_from_line(const std::string& line,
                                                              std::int64_t shift_seconds) {
    std::istringstream in(line);
    std::string hex;
    std::string time;
    if (!(in >> hex >> time) || (hex.size() != 14 && hex.size() != 28)) {
        return std::nullopt;
    }
    libdecode::ModeSMessage message{};
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        message.frame[i / 2] = static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16));
    }
    if (message.length() * 2 != hex.size()) {
        return std::nullopt;
    }
    const std::size_t dot = time.find('.');
    const std::int64_t seconds = std::stoll(time.substr(0, dot)) + shift_seconds;
    std::string fraction = dot == std::string::npos ? "" : time.substr(dot + 1);
    fraction.resize(9, '0');
    const auto nanoseconds = static_cast<std::uint32_t>(std::stoul(fraction));
    message.receive_time.tv_sec = static_cast<std::uint32_t>(seconds);
    message.receive_time.tv_usec = static_cast<std::int32_t>(nanoseconds / 1000);
    message.timestamp_source = libdecode::e_timestamp_source_t::GPS_VALIDATED;
    message.seconds_of_day = static_cast<std::uint32_t>(seconds % 86400);
    message.nanoseconds = nanoseconds;

    const unsigned df = message.get_df();
    if (df != 11 && df != 17 && df != 18) {
        const unsigned data = message.length() - 3;
        const std::uint32_t field = std::uint32_t{message.frame[data]} << 16 |
                                    std::uint32_t{message.frame[data + 1]} << 8 |
                                    message.frame[data + 2];
        message.address = libdecode::mode_s_parity(std::span(message.frame, data)) ^ field;
    }
    return message;
}

inline std::vector<libdecode::ModeSMessage> read_frame_lines(std::istream& in,
                                                             std::int64_t shift_seconds = 0) {
    std::vector<libdecode::ModeSMessage> frames;
    std::string line;
    while (std::getline(in, line)) {
        if (auto frame = frame_from_line(line, shift_seconds)) {
            frames.push_back(*frame);
        }
    }
    return frames;
}

}  // namespace kivo::tools
