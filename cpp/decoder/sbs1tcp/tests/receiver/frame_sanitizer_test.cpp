// The frame sanitizer: sizes and addresses accepted by downlink format, and the parity.

#include <sbs1tcp/receiver/frame_sanitizer.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <test_support/frame_from_hex.h>

namespace {

using kivo::decoder::ModeSFrameSanitizer;
using kivo::libdecode::ModeSMessage;
using kivo::libdecode::testing::bytes_from_hex;

// Each row is a frame in hex with the verdict expected from ModeSFrameSanitizer, with or without
// the parity check. The main test turns the hex into bytes, has them sanitized into a message and,
// for accepted frames, checks the address, length and content stored there. A refused frame must
// leave the address as it was. The second test checks the parity calculation by itself.
struct SanitizerCase {
    std::string_view frame;
    bool check_parity;
    bool accepted;
    std::uint32_t address;  // the cached address of an accepted frame
    const char* what;
};

// The format is the first byte shifted right by three, except that DF24 is fixed by its top two
// bits: 0xC7 >> 3 is 24, while 0xC8 >> 3 is 25 and is refused. The two DF11 frames differ only in
// the last byte, and 0x0F xor 0x1C = 0x13 is the interrogator code. Formats with an AP field have
// the address mixed into their parity, so it is recovered rather than compared. Frames of the
// wrong size are refused even with the parity check off.
constexpr SanitizerCase kCases[] = {
    {"8D4840D6202CC371C32CE0576098", true, true, 0,
     "DF17 with intact parity: AA gives the address"},
    {"8D4840D6202CC371C32CE0576099", true, false, 0, "DF17 with its last bit flipped"},
    {"8D4840D6202CC371C32CE0576099", false, true, 0, "the same, parity not checked"},
    {"8D40621D58C382D690C8AC2863A7", true, true, 0, "DF17 airborne position"},
    {"8D40621D58C382D690C8AC2963A7", true, false, 0, "the same with a bit of the parity flipped"},
    {"8DA05F219B16B6AF189400CBC33F", true, false, 0, "DF17 velocity with a data bit flipped"},
    {"9540621D58C382D690C8AC28A6F1", true, false, 0, "DF18 with a wrong parity"},
    {"5D4840D6F8740F", true, true, 0, "DF11 all-call reply, interrogator code 0"},
    {"5D4840D6F8741C", true, false, 0, "DF11 with interrogator code 0x13 in its parity"},
    {"5D4840D6F8741C", false, true, 0, "the same, parity not checked"},
    {"2000103029DFE1", true, true, 0x4840D6, "DF4: address from the AP field"},
    {"02011030F39759", true, true, 0x4840D6, "DF0: address from the AP field"},
    {"28000AAA02E41F", true, true, 0x4840D6, "DF5 squawk 7700"},
    {"A000139381951536E024D4CCF6B5", true, true, 0x3C4DD2, "DF20: address from the AP field"},
    {"A8000AAA202CC371C32CE0723916", true, true, 0x4840D6, "DF21"},
    {"C0000000000000000000008E62F0", true, true, 0xABCDEF, "DF24, first byte 0xC0"},
    {"C7000000000000000000000000AB", true, true, 0x530DD5, "DF24, first byte 0xC7"},
    {"C8000000000000000000000000AB", true, false, 0, "first byte 0xC8: DF25, refused"},
    {"FF000000000000000000000000AB", true, false, 0, "DF31 refused"},
    {"08000000000000", true, false, 0, "DF1 refused"},
    {"18000000000000", true, false, 0, "DF3 refused"},
    {"30000000000000", true, false, 0, "DF6 refused"},
    {"50000000000000", true, false, 0, "DF10 refused"},
    {"60000000000000", true, false, 0, "DF12 refused"},
    {"78000000000000", true, false, 0, "DF15 refused"},
    {"B0000000000000000000000000AB", true, false, 0, "DF22 refused"},
    {"B8000000000000000000000000AB", true, false, 0, "DF23 refused"},
    {"8D4840D6202CC3", true, false, 0, "DF17 cut to 7 bytes: not padded with zeros"},
    {"A0001393819515", true, false, 0, "DF20 cut to 7 bytes"},
    {"5D4840D6F8740F00000000000000", false, false, 0, "DF11 received as 14 bytes"},
};

TEST(FrameSanitizerTest, AcceptsSizesAndAddressesByDownlinkFormat) {
    for (const auto& c : kCases) {
        const auto bytes = bytes_from_hex(c.frame);
        ModeSMessage message{};
        message.address = 0xDEAD;  // shows whether the message was touched
        const bool accepted =
            ModeSFrameSanitizer(c.check_parity ? 1 : 0)
                .sanitize(bytes.data(), static_cast<unsigned>(bytes.size()), message);
        // Ends the whole test on a wrong verdict, because the checks below depend on it.
        ASSERT_EQ(accepted, c.accepted) << c.what;
        if (!accepted) {
            EXPECT_EQ(message.address, 0xDEADu) << c.what << ": refused frames leave it alone";
            // Skips the address column, so the 0 in refused rows has no meaning.
            continue;
        }
        // Where the row says 0, the sanitizer must have written it, since the field held 0xDEAD
        // before.
        EXPECT_EQ(message.address, c.address) << c.what;
        // Ties the length the message reports, 7 or 14, to the number of bytes received.
        EXPECT_EQ(message.length(), bytes.size()) << c.what;
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), message.frame)) << c.what;
    }
}

TEST(FrameSanitizerTest, ParityOfTheFirst88BitsInTheUpperThreeBytes) {
    const auto bytes = bytes_from_hex("8D4840D6202CC371C32CE0576098");
    // 88 bits are the first 11 bytes. The frame ends in 57 60 98, and 0x576098 shifted left by
    // eight is 0x57609800, so a caller must shift the result down, or the received parity up,
    // before comparing them.
    EXPECT_EQ(ModeSFrameSanitizer::calculate_parity_df_17_18(bytes.data()), 0x57609800u);
}

}  // namespace
