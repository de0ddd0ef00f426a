// The receiver identifier from its value or its code, and its text forms.

#include "libcommon/radar_id.h"

namespace kivo::libcommon {

RadarId::RadarId(std::uint64_t value) : m_word(static_cast<std::uint32_t>(value >> 32)) {
    for (std::size_t i = 0; i < kCodeSize; ++i) {
        m_code[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

RadarId::RadarId(std::string_view code, std::uint32_t word) : m_word(word) {
    // An index loop: GCC 12 at -O3 misreads copy_n into the fixed array as an overflow.
    for (std::size_t i = 0; i < code.size() && i < kCodeSize; ++i) {
        m_code[i] = static_cast<std::uint8_t>(code[i]);
    }
}

std::uint64_t RadarId::value() const {
    std::uint64_t v = static_cast<std::uint64_t>(m_word) << 32;
    for (std::size_t i = 0; i < kCodeSize; ++i) {
        v |= static_cast<std::uint64_t>(m_code[i]) << (8 * i);
    }
    return v;
}

char RadarId::type_letter() const {
    switch (const std::uint8_t k = kind()) {
        case 0x41:
        case 0x14:
            return 'T';
        case 0x70:
        case 0x83:
        case 0x85:
            return 'F';
        default:
            return (k & 0xF0) == 0x40 ? 'F' : 'T';
    }
}

std::string RadarId::get_ascii_id() const {
    if (value() == 0) {
        return {};
    }
    std::string text{type_letter(), '-'};
    for (const std::uint8_t c : m_code) {
        if (c == 0) {
            break;
        }
        text.push_back(static_cast<char>(c));
    }
    if (number() != 0) {
        text += std::to_string(number());
    }
    return text;
}

}  // namespace kivo::libcommon
