// The altitude (Gillham) and identity-code tables, built at compile time so that every decoder
// shares them without any start-up writes.

#include <array>
#include <cstdint>

#include "libdecode/mode_s.h"

namespace kivo::libdecode {

namespace {

// Bit of each pulse in the 11-bit Gillham index C1 A1 C2 A2 C4 A4 B1 B2 D2 B4 D4 (MSB first).
namespace gillham {
constexpr unsigned C1 = 10, A1 = 9, C2 = 8, A2 = 7, C4 = 6, A4 = 5, B1 = 4, B2 = 3, D2 = 2, B4 = 1,
                   D4 = 0;
}  // namespace gillham

// Mode C altitudes, encoded: the 500-ft step count in reflected binary over
// D2 D4 A1 A2 A4 B1 B2 B4, the 100-ft step within it over C1 C2 C4, running backwards in odd
// 500-ft steps. Only 0 to 126,700 ft are filled: negative altitudes stay invalid.
constexpr std::array<std::int32_t, 2048> build_altitude_table() {
    // C1 C2 C4 for the 100-ft steps 0 to 4 of a 500-ft band.
    constexpr unsigned kHundredsCode[5] = {0b001, 0b011, 0b010, 0b110, 0b100};
    // D2 D4 A1 A2 A4 B1 B2 B4, most significant first.
    constexpr unsigned kFiveHundredsBits[8] = {gillham::D2, gillham::D4, gillham::A1, gillham::A2,
                                               gillham::A4, gillham::B1, gillham::B2, gillham::B4};
    std::array<std::int32_t, 2048> table{};
    for (auto& entry : table) {
        entry = kInvalidAltitude;
    }
    for (std::int32_t altitude = 0; altitude <= 126'700; altitude += 100) {
        const unsigned steps = static_cast<unsigned>(altitude + 1200) / 100;
        const unsigned five_hundreds = steps / 5;
        unsigned hundreds = steps % 5;
        if (five_hundreds & 1) {
            hundreds = 4 - hundreds;
        }
        const unsigned gray = five_hundreds ^ (five_hundreds >> 1);
        unsigned index = 0;
        for (unsigned i = 0; i < 8; ++i) {
            index |= ((gray >> (7 - i)) & 1u) << kFiveHundredsBits[i];
        }
        const unsigned c = kHundredsCode[hundreds];
        index |= ((c >> 2) & 1u) << gillham::C1;
        index |= ((c >> 1) & 1u) << gillham::C2;
        index |= (c & 1u) << gillham::C4;
        table[index] = altitude;
    }
    return table;
}

// The 13-bit identity field C1 A1 C2 A2 C4 A4 X B1 D1 B2 D2 B4 D4 (MSB first) to the code
// ABCD, one octal digit per nibble. Fields with X set are not codes and stay 0.
constexpr std::array<std::uint16_t, 8192> build_squawk_table() {
    constexpr unsigned kXBit = 6;
    std::array<std::uint16_t, 8192> table{};
    for (unsigned field = 0; field < table.size(); ++field) {
        if (field & (1u << kXBit)) {
            continue;
        }
        const auto bit = [field](unsigned n) { return (field >> n) & 1u; };
        const unsigned a = bit(7) << 2 | bit(9) << 1 | bit(11);   // A4 A2 A1
        const unsigned b = bit(1) << 2 | bit(3) << 1 | bit(5);    // B4 B2 B1
        const unsigned c = bit(8) << 2 | bit(10) << 1 | bit(12);  // C4 C2 C1
        const unsigned d = bit(0) << 2 | bit(2) << 1 | bit(4);    // D4 D2 D1
        table[field] = static_cast<std::uint16_t>(a << 12 | b << 8 | c << 4 | d);
    }
    return table;
}

// The 11 bits of a 13-bit AC field without M (bit 6) and Q (bit 4).
constexpr unsigned ac13_to_index(unsigned field) {
    return (field >> 2 & 0x7E0) | (field >> 1 & 0x10) | (field & 0xF);
}

// The 11 bits of a 12-bit altitude field without Q (bit 4).
constexpr unsigned ac12_to_index(unsigned field) {
    return (field >> 1 & 0x7F0) | (field & 0xF);
}

}  // namespace

constinit const std::array<std::int32_t, 2048> cModeS::st_altitude_table = build_altitude_table();
constinit const std::array<std::uint16_t, 8192> cModeS::st_squawk_table = build_squawk_table();

std::int32_t cModeS::decode_altitude(unsigned char bits, const unsigned char* p) {
    constexpr unsigned kQ = 1u << 4;
    if (bits == 13) {
        constexpr unsigned kM = 1u << 6;
        const unsigned field = (p[0] & 0x1Fu) << 8 | p[1];
        const unsigned index = ac13_to_index(field);
        if (field & kQ) {
            return 25 * static_cast<std::int32_t>(index) - 1000;
        }
        if (field & kM) {
            return kInvalidAltitude;  // metric altitude
        }
        return st_altitude_table[index];
    }
    if (bits == 12) {
        const unsigned field = static_cast<unsigned>(p[0]) << 4 | p[1] >> 4;
        const unsigned index = ac12_to_index(field);
        if (field & kQ) {
            return 25 * static_cast<std::int32_t>(index) - 1000;
        }
        return st_altitude_table[index];
    }
    return kInvalidAltitude;
}

}  // namespace kivo::libdecode
