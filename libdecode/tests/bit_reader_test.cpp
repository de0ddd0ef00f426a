// Bit fields by standard bit numbers, and the type code and subtype classification.

#include "libdecode/bit_reader.h"

#include <gtest/gtest.h>

#include "libdecode/adsb_message_type.h"

namespace kivo::libdecode {
namespace {

// Pins down how bit ranges are cut out of a byte array and how type code, subtype and version
// select a message kind. Bits are numbered from 0 at the most significant bit of the first byte,
// and both ends of a range are included. The two halves share no objects, but the first table
// reads the kind of values the second half classifies: bits 0-4 give a type code and bits 5-7 a
// subtype.
TEST(BitReader, ReadsBigEndianBitFields) {
    // 0x8B is 10001 011 in binary, so bits 0-4 read 17 and bits 5-7 read 3. Its last bit and the
    // first bit of 0x80 are both 1, which gives 0b11 for the range 7-8.
    const unsigned char me[] = {0x8B, 0x80, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    const BitReader reader(me);
    struct Case {
        unsigned short first, last;
        std::uint64_t value;
        const char* what;
    };
    // A range that ends before it starts gives 0. Bits 8-79 are 72 bits, so the leading 8, the
    // byte 0x80, fall out of the 64-bit result and the value equals that of bits 16-79.
    const Case cases[] = {
        {0, 4, 17, "type code of ME byte 0x8B"},
        {5, 7, 3, "subtype bits of 0x8B"},
        {5, 4, 0, "first after last"},
        {8, 8, 1, "single bit at a byte start"},
        {7, 8, 0b11, "across a byte boundary"},
        {16, 79, 0x0123456789ABCDEF, "a full 64-bit word"},
        {8, 79, 0x0123456789ABCDEF, "more than 64 bits keeps the last 64"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reader.get_value(c.first, c.last), c.value) << c.what;
    }
    // With the high bit set and the low bit clear, a reader that counted from the wrong end of the
    // byte would fail both checks.
    const unsigned char top[] = {0x80};
    EXPECT_EQ(BitReader(top).get_bit(0), 1u);
    EXPECT_EQ(BitReader(top).get_bit(7), 0u);
}

TEST(ADSBMessageTypeIdentifier, TypeCodeRangesAtTheirBoundaries) {
    using T = ADSBMessageTypeIdentifier;
    // A type code has five bits, so 0 to 31 is the full range and each predicate is also tested on
    // all codes it must refuse. Code 19 lies between the two airborne position ranges and belongs
    // to neither; the next test uses it for velocity.
    for (unsigned tc = 0; tc < 32; ++tc) {
        const auto t = static_cast<unsigned char>(tc);
        EXPECT_EQ(T::is_aircraft_identification_and_category_message(t), tc >= 1 && tc <= 4) << tc;
        EXPECT_EQ(T::is_surface_position_message(t), tc >= 5 && tc <= 8) << tc;
        EXPECT_EQ(T::is_airborne_position_message_baro_altitude(t), tc >= 9 && tc <= 18) << tc;
        EXPECT_EQ(T::is_airborne_position_message_gnss_height(t), tc >= 20 && tc <= 22) << tc;
        // The general predicate has to hold for exactly the codes of the barometric and GNSS ones
        // together.
        EXPECT_EQ(T::is_airborne_position_message(t),
                  (tc >= 9 && tc <= 18) || (tc >= 20 && tc <= 22))
            << tc;
    }
}

TEST(ADSBMessageTypeIdentifier, SubtypeTests) {
    using T = ADSBMessageTypeIdentifier;
    struct Case {
        // The call is evaluated while the table is built, so a failure shows only two booleans,
        // and what has to name the case.
        bool got, expected;
        const char* what;
    };
    // For target state messages the third argument is the version, and the valid subtype changes
    // with it: version 1 takes subtype 0, version 2 takes subtype 1, and version 0 takes neither.
    // For operational status, subtype 0 is airborne and 1 is surface; the general predicate
    // accepts both, the specific ones only their own.
    const Case cases[] = {
        {T::is_airborne_velocity_message(19, 0), false, "velocity subtype 0"},
        {T::is_airborne_velocity_message(19, 1), true, "velocity subtype 1"},
        {T::is_airborne_velocity_message(19, 4), true, "velocity subtype 4"},
        {T::is_airborne_velocity_message(19, 5), false, "velocity subtype 5"},
        {T::is_airborne_velocity_message(18, 1), false, "velocity needs type code 19"},
        {T::is_extended_squitter_aircraft_status_message_emergency(28, 1), true, "emergency"},
        {T::is_extended_squitter_aircraft_status_message_emergency(28, 2), false, "RA is not"},
        {T::is_extended_squitter_aircraft_status_message_tcas_ra(28, 2), true, "TCAS RA"},
        {T::is_extended_squitter_aircraft_status_message_tcas_ra(28, 1), false, "emergency"},
        {T::is_target_state_and_status_message(29, 0, 0), false, "version 0 has none"},
        {T::is_target_state_and_status_message(29, 1, 0), false, "version 0 has none"},
        {T::is_target_state_and_status_message(29, 0, 1), true, "version 1, subtype 0"},
        {T::is_target_state_and_status_message(29, 1, 1), false, "version 1, subtype 1"},
        {T::is_target_state_and_status_message(29, 1, 2), true, "version 2, subtype 1"},
        {T::is_target_state_and_status_message(29, 0, 2), false, "version 2, subtype 0"},
        {T::is_target_state_and_status_message(28, 1, 2), false, "needs type code 29"},
        {T::is_operational_status_message(31, 0), true, "operational status airborne"},
        {T::is_operational_status_message(31, 1), true, "operational status surface"},
        {T::is_operational_status_message(31, 2), false, "operational status subtype 2"},
        {T::is_operational_status_message_airborne(31, 0), true, "airborne"},
        {T::is_operational_status_message_airborne(31, 1), false, "surface is not airborne"},
        {T::is_operational_status_message_on_surface(31, 1), true, "surface"},
        {T::is_operational_status_message_on_surface(31, 0), false, "airborne is not surface"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.expected) << c.what;
    }
}

}  // namespace
}  // namespace kivo::libdecode
