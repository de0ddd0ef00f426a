#pragma once

// The receiver identifier and its text forms.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::libcommon {

// The receiver's identifier as the service assigns it. As one 64-bit value (the form in which it
// is received, printed and sent upstream) the code is the low 32 bits, its first character in the
// lowest byte, and the id word the high 32 bits: kind byte on top, number in the low 12 bits.
class RadarId {
public:
    static constexpr std::size_t kCodeSize = 4;

    RadarId() = default;
    explicit RadarId(std::uint64_t value);
    // A code longer than four characters is cut; a shorter one ends with zero bytes.
    RadarId(std::string_view code, std::uint32_t word);

    std::uint64_t value() const;
    std::uint32_t word() const { return m_word; }
    std::uint8_t kind() const { return static_cast<std::uint8_t>(m_word >> 24); }
    std::uint32_t number() const { return m_word & 0xFFF; }

    // 'T' or 'F' after the kind byte; the coverage statistics send the same letter.
    char type_letter() const;
    // The printable code, for example "T-EGLL12"; empty for an all-zero identifier.
    std::string get_ascii_id() const;

    bool operator==(const RadarId&) const = default;

private:
    std::array<std::uint8_t, kCodeSize> m_code{};
    std::uint32_t m_word = 0;
};

}  // namespace kivo::libcommon
