// Wire bytes and their hex, for the golden comparisons of the encodings.

#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace kivo::proto::testing {

// Wire bytes written out one by one, as the expected side of a golden comparison.
inline std::string wire(std::initializer_list<std::uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

// Upper-case hex of every byte, so a failed comparison shows where the encodings part.
inline std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
        out += ' ';
    }
    return out;
}

}  // namespace kivo::proto::testing
