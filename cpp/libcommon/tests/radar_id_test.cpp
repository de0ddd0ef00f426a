// The receiver identifier's text forms and its 64-bit form.

#include "libcommon/radar_id.h"

#include <gtest/gtest.h>

namespace {

using kivo::libcommon::RadarId;

// Puts the kind in the top byte and the number below it, so word(0x41, 12) is 0x4100000C. The
// number is not masked: one above 0xFFFFFF would change the kind.
constexpr std::uint32_t word(std::uint8_t kind, std::uint32_t number) {
    return static_cast<std::uint32_t>(kind) << 24 | number;
}

TEST(RadarId, AsciiIdByKindCodeAndNumber) {
    struct Case {
        const char* code;
        std::uint32_t word;
        const char* text;
        const char* what;
    };
    // The rows pin the letter at the edges of each range. 0x40, 0x42 and 0x4F give F, yet 0x41
    // between them gives T. The number is the low 12 bits, so 4095 is the largest, and 0x41FFF001
    // still reads as number 1.
    const Case cases[] = {
        {"", 0, "", "all zero bytes"},
        {"", word(0x41, 12), "T-12", "no code, number only"},
        {"", word(0x41, 0), "T-", "no code, no number: letter and dash"},
        {"EGLL", word(0x41, 0), "T-EGLL", "number 0 appends nothing"},
        {"EGLL", word(0x40, 5), "F-EGLL5", "start of the 0x4_ range"},
        {"EGLL", word(0x70, 4095), "F-EGLL4095", "largest number"},
        {"EGLL", word(0x00, 291), "T-EGLL291", "kind byte 0"},
        {"EGLL", word(0x14, 0), "T-EGLL", "0x14 is T"},
        {"EGLL", word(0x4F, 0), "F-EGLL", "end of the 0x4_ range"},
        {"EGLL", word(0x42, 0), "F-EGLL", "inside the 0x4_ range"},
        {"EGLL", word(0x50, 0), "T-EGLL", "just above the range"},
        {"EGLL", word(0x3F, 0), "T-EGLL", "just below the range"},
        {"EGLL", word(0x83, 0), "F-EGLL", "0x83 is F"},
        {"EGLL", word(0x84, 0), "T-EGLL", "0x84, between the two F values, is T"},
        {"EGLL", word(0x85, 0), "F-EGLL", "0x85 is F"},
        {"EGLL", word(0xFF, 0), "T-EGLL", "kind byte compared unsigned"},
        {"AB", word(0x41, 0), "T-AB", "short code ends at its zero byte"},
        {"EGLL", word(0x41, 1) | 0x00FFF000, "T-EGLL1", "bits 12 to 23 are not used"},
        {"EGLL", word(0x41, 1) | 0x00ABC000, "T-EGLL1", "bits 12 to 23, another pattern"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RadarId(c.code, c.word).get_ascii_id(), c.text) << c.what;
    }
}

// The same byte value plays two parts here: 0x41 in the top byte is the kind, which gives the
// letter T, and 0x41 in the lowest byte is the code character 'A'.
TEST(RadarId, CodeStopsAtTheFirstZeroByte) {
    // Code bytes 'A', 0, 'C', 'D': what follows the zero byte is not part of the code.
    const RadarId id((std::uint64_t{0x41} << 56) | 0x44430041);
    EXPECT_EQ(id.get_ascii_id(), "T-A");
}

TEST(RadarId, SixtyFourBitFormIsLittleEndian) {
    // "EGLL" in the low bytes, first character lowest; kind 0x40 and number 5 on top.
    const std::uint64_t value = 0x40000005'4C4C4745;
    // The upper half, 0x40000005, is the same word the two-argument constructor takes. The lower
    // half, 0x4C4C4745, holds the bytes 45 47 4C 4C from the lowest up, which spell EGLL.
    const RadarId id(value);
    EXPECT_EQ(id.kind(), 0x40);
    EXPECT_EQ(id.number(), 5u);
    EXPECT_EQ(id.type_letter(), 'F');
    EXPECT_EQ(id.get_ascii_id(), "F-EGLL5");
    EXPECT_EQ(id.value(), value);
    EXPECT_EQ(id, RadarId("EGLL", word(0x40, 5)));
    // The fifth character must not spill into the upper half, where it would change the number:
    // 'X' is 0x58.
    EXPECT_EQ(RadarId("EGLLX", 0).value(), 0x4C4C4745u) << "a longer code is cut at 4";
}

}  // namespace
