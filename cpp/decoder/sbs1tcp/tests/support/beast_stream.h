// Splits a recorded Beast binary stream into its frames, for the tests of the raw output.

#pragma once

// Splits a recorded Beast binary stream into its frames, as a raw client would.
#include <cstdint>
#include <string>
#include <vector>

namespace beast_stream {

struct Frame {
    std::string raw;                 // as on the wire: escape byte, type, escaped body
    std::vector<std::uint8_t> body;  // unescaped: 6 timestamp bytes, signal, message
    char type = 0;
};

inline unsigned body_length(char type) {
    switch (type) {
        case '1':
            return 6 + 1 + 2;
        case '2':
            return 6 + 1 + 7;
        case '3':
            return 6 + 1 + 14;
        default:
            return 0;
    }
}

// The frames of the stream; bytes that start no frame are skipped.
inline std::vector<Frame> split(const std::string& bytes) {
    std::vector<Frame> frames;
    std::size_t at = 0;
    while (at + 1 < bytes.size()) {
        if (bytes[at] != 0x1A || body_length(bytes[at + 1]) == 0) {
            ++at;
            continue;
        }
        Frame frame;
        frame.type = bytes[at + 1];
        const std::size_t start = at;
        at += 2;
        while (at < bytes.size() && frame.body.size() < body_length(frame.type)) {
            if (bytes[at] == 0x1A) {
                ++at;  // an escaped 0x1A is doubled
            }
            if (at < bytes.size()) {
                frame.body.push_back(static_cast<std::uint8_t>(bytes[at++]));
            }
        }
        if (frame.body.size() == body_length(frame.type)) {
            frame.raw = bytes.substr(start, at - start);
            frames.push_back(std::move(frame));
        }
    }
    return frames;
}

}  // namespace beast_stream
