// Field reading and validity rules that the Comm-B register decoders share.

#pragma once

// Field reading shared by the Comm-B register decoders.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "libdecode/bitwise_utils.h"

namespace kivo::libdecode::bds_detail {

// Reads MB fields by the standards' bit numbers (1-56, a field "a-b" has MB a as its top bit)
// out of the reversed MB word the register interface takes.
class MbBits {
public:
    explicit constexpr MbBits(std::uint64_t mb_word)
        : m_bits(BitwiseUtils::reverse_56_bits(mb_word)) {}

    constexpr bool bit(unsigned n) const { return ((m_bits >> (56 - n)) & 1U) != 0; }

    constexpr std::uint64_t field(unsigned first, unsigned last) const {
        const unsigned width = last - first + 1;
        return (m_bits >> (56 - last)) & ((std::uint64_t{1} << width) - 1);
    }

    constexpr bool empty(unsigned first, unsigned last) const { return field(first, last) == 0; }

    // Sign bit followed by a magnitude field, two's complement over both.
    constexpr std::int32_t signed_field(unsigned sign_bit, unsigned first, unsigned last) const {
        const auto magnitude = static_cast<std::int32_t>(field(first, last));
        return bit(sign_bit) ? magnitude - (std::int32_t{1} << (last - first + 1)) : magnitude;
    }

private:
    std::uint64_t m_bits;  // MB bit 1 at bit 55
};

// A field that carries data only while its status bit is set.
struct GovernedField {
    std::uint8_t status;
    std::uint8_t first;
    std::uint8_t last;
};

// The common validity rule: data in a field whose status bit is 0 rejects the reply.
constexpr bool fields_follow_status(const MbBits& bits, std::span<const GovernedField> fields) {
    for (const GovernedField& f : fields) {
        if (!bits.bit(f.status) && !bits.empty(f.first, f.last)) {
            return false;
        }
    }
    return true;
}

constexpr bool any_status_set(const MbBits& bits, std::span<const GovernedField> fields) {
    for (const GovernedField& f : fields) {
        if (bits.bit(f.status)) {
            return true;
        }
    }
    return false;
}

// An angle field of sign and magnitude, folded into 0 to 360 degrees.
constexpr float angle_0_to_360(const MbBits& bits, unsigned sign_bit, unsigned first, unsigned last,
                               float degrees_per_lsb) {
    const float angle =
        static_cast<float>(bits.signed_field(sign_bit, first, last)) * degrees_per_lsb;
    return angle < 0.0F ? angle + 360.0F : angle;
}

// 6-bit character sets; '#' marks a code without a character, '_' a space.
enum class CharSet { identification, registration };

inline constexpr char kInvalidChar = '#';

// Appends `count` characters read from consecutive 6-bit fields starting at MB `first_bit`,
// leaving out spaces wherever they stand.
void append_chars(const MbBits& bits, unsigned first_bit, unsigned count, CharSet set,
                  std::string& out);

constexpr std::uint8_t char_code(const MbBits& bits, unsigned first_bit) {
    return static_cast<std::uint8_t>(bits.field(first_bit, first_bit + 5));
}

constexpr bool has_invalid_char(std::string_view text) {
    return text.find(kInvalidChar) != std::string_view::npos;
}

}  // namespace kivo::libdecode::bds_detail
