// Identity and capability registers: 1,0, 1,7, 1,C, 2,0, 2,1, 2,5, 3,0, 4,1 and 4,8.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "bds_acceptance.h"
#include "libdecode/bds_10.h"
#include "libdecode/bds_17.h"
#include "libdecode/bds_1c.h"
#include "libdecode/bds_20.h"
#include "libdecode/bds_21.h"
#include "libdecode/bds_25.h"
#include "libdecode/bds_30.h"
#include "libdecode/bds_41.h"
#include "libdecode/bds_48.h"
#include "libdecode/bitwise_utils.h"

namespace kivo::libdecode {
namespace {

using testing::accepts;
using testing::expect_acceptance;
using testing::FakeAircraft;
using testing::frame_mb_word;
using testing::mb_word;

// The registers are described by MB bit numbers that count from the left, so the word is stored
// reversed and MB bit n can be tested as bit n - 1. Frame bytes 0 and 11 to 13 are filled too, and
// none of their bits may appear in the result.
TEST(BitwiseUtils, MbBitNLandsAtBitNMinusOne) {
    // MB bit 1 (top bit of frame byte 4), MB bit 9 and MB bit 56 (low bit of frame byte 10).
    const std::array<std::uint8_t, 14> frame = {0xA0, 0x00, 0x00, 0x00, 0x80, 0x80, 0x00,
                                                0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(BitwiseUtils::mode_s_message_as_uint64(frame.data()),
              (std::uint64_t{1} << 0) | (std::uint64_t{1} << 8) | (std::uint64_t{1} << 55));
    EXPECT_EQ(mb_word("80000000000000"), 1U);
    EXPECT_EQ(mb_word("00000000000001"), std::uint64_t{1} << 55);
    // Reversing twice must give back any value that fits in 56 bits.
    EXPECT_EQ(BitwiseUtils::reverse_56_bits(BitwiseUtils::reverse_56_bits(0x00123456789ABCDE)),
              0x00123456789ABCDEU);
    // Bits above the field are not part of it.
    EXPECT_EQ(BitwiseUtils::reverse_56_bits(0xFF00000000000000), 0U);
}

// 0x80 in the second byte is MB 9, 0x40 is MB 10 and 0x01 is MB 16, so the rejected rows touch
// both ends of the range that must be empty.
TEST(BDS10, FirstByteAndEmptyMb10To16Decide) {
    expect_acceptance<BDS10>({
        {"10000000000000", true, "0x10 and nothing else"},
        {"1080FFFFFFFFFF", true, "MB 9 and MB 17-56 are not examined"},
        {"10400000000000", false, "MB 10 set"},
        {"10010000000000", false, "MB 16 set"},
        {"11000000000000", false, "first byte 0x11"},
    });
}

// The first byte 02 sets MB 7 alone, FA sets MB 1-5 and 7, and F2 sets MB 1-4 and 7. MB 7 is
// required, while MB 25 and MB 56 must be clear.
TEST(BDS17, CapabilityReport) {
    expect_acceptance<BDS17>({
        {"02000000000000", true, "only MB 7"},
        {"FA000000000000", true, "MB 1-5 all set, position unknown"},
        {"02000008000000", true, "MB 29 is not examined"},
        {"02000100000000", true, "MB 24 is not examined"},
        {"02000080000000", false, "MB 25 set"},
        {"02000000000001", false, "MB 56 set"},
        {"E0000000000000", false, "MB 7 clear"},
    });
    FakeAircraft positioned;
    // The position is the only thing that differs from the table above: the FA row accepted there
    // is rejected here, so all of MB 1-5 set is a contradiction only once the aircraft's position
    // is known.
    positioned.position = {{52.3F, 4.76F}};
    expect_acceptance<BDS17>(
        {
            {"FA000000000000", false, "MB 1-5 all set, position known"},
            {"F2000000000000", true, "MB 1-4 set, position known"},
        },
        positioned);
}

// 7F FF 80 from the fourth byte on covers exactly MB 26-41, and the rejected rows set the bits
// just outside. An all-zero field passes, which is why the guesser reports an empty MB as 1,C.
TEST(BDS1C, EmptyOutsideMb26To41) {
    expect_acceptance<BDS1C>({
        {"0000007FFF8000", true, "MB 26-41 all set"},
        {"00000000000000", true, "all empty"},
        {"00000080000000", false, "MB 25 set"},
        {"00000000004000", false, "MB 42 set"},
    });
}

// After the register number 0x20 come eight six-bit codes: 1-26 are letters, 32 is a space and
// 48-57 are digits. 04 28 03 12 01 46 splits into 1, 2, 32, 3, 4, 32, 5, 6 and reads ABCDEF once
// the spaces are gone.
TEST(BDS20, Callsigns) {
    struct Row {
        std::uint64_t mb;
        bool accepted;
        const char* callsign;
        const char* what;
    };
    const Row rows[] = {
        {frame_mb_word("A000083E202CC371C31DE0AA1CCF"), true, "KLM1017", "published DF20 reply"},
        {mb_word("20820820820820"), true, "", "eight spaces"},
        {mb_word("202CC371CB3D20"), true, "KLM1234", "K L M 1 2 3 4 space"},
        {mb_word("20042803120146"), true, "ABCDEF", "spaces inside are removed too"},
        {mb_word("202CC371CB3020"), false, "", "code 0 is no character"},
        {mb_word("212CC371CB3D20"), false, "", "register number 0x21"},
        {mb_word("102CC371CB3D20"), false, "", "MB 1-4 = 1"},
    };
    // One decoder takes all rows in turn, so the row of eight spaces also shows that KLM1017 from
    // the row before does not linger.
    BDS20 decoder;
    for (const Row& r : rows) {
        ASSERT_EQ(accepts(decoder, r.mb), r.accepted) << r.what;
        if (r.accepted) {
            EXPECT_EQ(decoder.get_callsign(), r.callsign) << r.what;
        }
    }
    decoder.clear();
    EXPECT_EQ(decoder.get_callsign(), "");
}

// MB 1 is the status of the registration, MB 2-43 hold seven six-bit codes, MB 44 is the status of
// the country code and MB 45-56 its two letters. 8F 68 21 06 24 gives 7, 45, 1, 2, 3, 4, 32, which
// is G-ABCD and a space.
TEST(BDS21, Registrations) {
    struct Row {
        const char* mb;
        bool accepted;
        const char* registration;
        const char* country_code;
        const char* what;
    };
    const Row rows[] = {
        {"8F682106240000", true, "G-ABCD", "", "G - A B C D space, no country code"},
        {"8F6821062411C2", true, "G-ABCD", "GB", "with country code GB"},
        {"8F6821062401C2", true, "G-ABCD", "", "country letters without their status"},
        {"9D8E59E9AC0000", true, "N12345", "", "digits after the first letter"},
        {"8F68215A188000", false, "", "", "two hyphens"},
        {"8E0841882DA000", false, "", "", "ends with a hyphen (code 45)"},
        {"8E084188280000", false, "", "", "ends with a hyphen (code 0)"},
        {"E208418828C000", false, "", "", "starts with a digit"},
        {"0F682106240000", false, "", "", "MB 1 clear"},
        {"8F6821062411F1", false, "", "", "digit in the country code"},
        {"8F682106241000", false, "", "", "country code flagged but empty (code 0)"},
        {"8F682136240000", false, "", "", "code 27 in the registration"},
    };
    BDS21 decoder;
    for (const Row& r : rows) {
        ASSERT_EQ(accepts(decoder, mb_word(r.mb)), r.accepted) << r.mb << ": " << r.what;
        if (r.accepted) {
            // The text is compared only after an acceptance. The row without country status
            // follows the GB row, so an old country code must not survive either.
            EXPECT_EQ(decoder.get_registration(), r.registration) << r.what;
            EXPECT_EQ(decoder.get_country_code(), r.country_code) << r.what;
        }
    }
}

// Two of the fields begin with 0x25 and 0x30, the registers' own numbers, and even those are
// turned down, so neither register can produce a hit or a mix in the guesser.
TEST(BDS25AndBDS30, NeverAccept) {
    BDS25 bds25;
    BDS30 bds30;
    for (const char* mb : {"00000000000000", "FFFFFFFFFFFFFF", "25000E79600000", "30000000000000",
                           "202CC371CB3D20"}) {
        EXPECT_FALSE(accepts(bds25, mb_word(mb))) << mb;
        EXPECT_FALSE(accepts(bds30, mb_word(mb))) << mb;
    }
}

// Since `try_decode` never accepts, the text decoding is called directly. The characters start at
// MB 16: 0E 79 60 gives 1, 51, 50, 48, which is A320, and the zero codes after them add nothing.
TEST(BDS25, ModelText) {
    BDS25 decoder;
    decoder.decode_model(mb_word("00000E79600000"));
    EXPECT_EQ(decoder.get_model(), "A320");
    decoder.decode_model(mb_word("000016F06E0000"));
    EXPECT_EQ(decoder.get_model(), "B77") << "a space inside is removed";
    decoder.clear();
    EXPECT_EQ(decoder.get_model(), "");
}

// MB 1 must be set, MB 2-55 hold nine six-bit codes and MB 56 must be set as well. Five spaces are
// still accepted and six are not, wherever they stand; all of them are dropped from the name.
TEST(BDS41, WaypointNames) {
    struct Row {
        const char* mb;
        bool accepted;
        const char* name;
        const char* what;
    };
    const Row rows[] = {
        {"82106241041041", true, "ABCD", "four letters, five spaces"},
        {"83005007009041", true, "ABCD", "spaces between the letters are removed"},
        {"8A4026E18E59C1", true, "EHAM0123", "letters and digits"},
        {"82107041041041", false, "", "three letters, six spaces"},
        {"82106241041040", false, "", "MB 56 clear"},
        {"02106241041041", false, "", "MB 1 clear"},
        {"82106201041041", false, "", "code 0 in the name"},
    };
    BDS41 decoder;
    for (const Row& r : rows) {
        ASSERT_EQ(accepts(decoder, mb_word(r.mb)), r.accepted) << r.mb << ": " << r.what;
        if (r.accepted) {
            EXPECT_EQ(decoder.get_next_waypoint_name(), r.name) << r.what;
        }
    }
}

// A 25 kHz channel is 118000 + 25 * n, so 140 gives 121500. An 8.33 kHz channel is 118000 + n *
// 17066 / 2048 in whole numbers: 300 gives 2499 after truncation, so 120499. A result of 0 means
// the field holds no frequency.
TEST(BDS48, ChannelFrequencies) {
    const BDS48 decoder;
    struct Row {
        std::uint64_t channel;  // 18-bit field, bit 17 first
        std::uint32_t khz;
        const char* what;
    };
    const Row rows[] = {
        {(1U << 16) | (1U << 15) | (140U << 5), 121500, "25 kHz channel 140"},
        {(3U << 16) | (1U << 15) | (511U << 5), 130775, "highest 25 kHz channel"},
        {(1U << 16) | (1U << 15) | (2280U << 3) | 2, 136999, "8.33 kHz at the top of the band"},
        {(1U << 16) | (1U << 15) | (2281U << 3) | 2, 137007, "8.33 kHz above the band"},
        {(1U << 16) | (1U << 15) | (300U << 3) | 2, 120499, "8.33 kHz: 300 x 17066 / 2048"},
        {(1U << 16) | (1U << 15) | (300U << 3) | 3, 0, "8.33 kHz with low bits 3"},
        {(1U << 16) | (140U << 5), 0, "bit 15 clear"},
        {(1U << 15) | (140U << 5), 0, "bits 17-16 both clear"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(decoder.decode_frequency(r.channel), r.khz) << r.what;
    }
}

// The three 18-bit channels fill MB 1-54. The first must decode to a frequency, while the others
// may be empty, as in the first row. `decode_frequency` itself does return 137007, so the upper
// band limit is applied when the register is tried, and one channel beyond it rejects the whole
// field.
TEST(BDS48, BandOfAllThreeChannels) {
    expect_acceptance<BDS48>({
        {"64600000000000", true, "121.500 MHz, no further channels"},
        {"646028000F1D08", true, "121.500, 118.000 and 136.999 MHz (top of the band)"},
        {"62588000000000", true, "8.33 kHz channel at 120.499 MHz"},
        {"64601C74A00000", false, "second channel at 137.007 MHz"},
        {"6258C000000000", false, "first channel decodes to nothing"},
        {"00000000000000", false, "first channel 0"},
        {"44600000000000", false, "first channel without bit 15"},
    });
}

}  // namespace
}  // namespace kivo::libdecode
