// A Mode-S frame's address, format, length and timestamp source names.

#include "libdecode/mode_s_message.h"

#include <gtest/gtest.h>

#include <cstring>

#include <test_support/frame_from_hex.h>

namespace kivo::libdecode {
namespace {

using testing::frame_from_hex;

TEST(ModeSMessage, AddressByDownlinkFormat) {
    struct Case {
        const char* hex;
        std::uint32_t address;
        const char* what;
    };
    // The first byte holds the format in its upper five bits and CF or AF in the lower three: 0x92
    // is 10010 010, DF18 with CF 2. IMF is the lowest bit of the fifth byte, which is why 00 and
    // 01 after the address differ.
    const Case cases[] = {
        {"8D4840D6202CC371C32CE0576098", 0x4840D6, "DF17: the AA field"},
        {"5D4840D6F8740F", 0x4840D6, "DF11: the AA field"},
        {"2000103029DFE1", 0x29DFE1, "DF4 without a recovered address: AP bytes as they stand"},
        {"A0001030202CC371C32CE03EE392", 0x3EE392, "DF20: AP at bytes 11 to 13"},
        {"90ABCDEF000000000000000000C0", 0xABCDEF, "DF18 CF 0: plain ICAO address"},
        {"91ABCDEF000000000000000000C0", 0x80ABCDEF, "DF18 CF 1: flag bit 31"},
        {"92ABCDEF010000000000000000C0", 0x10ABCDEF, "DF18 CF 2, IMF 1: flag bit 28"},
        {"92ABCDEF000000000000000000C0", 0xABCDEF, "DF18 CF 2, IMF 0: no flag"},
        {"95ABCDEF000000000000000000C0", 0x20ABCDEF, "DF18 CF 5, IMF 0: flag bit 29"},
        {"95ABCDEF010000000000000000C0", 0, "DF18 CF 5, IMF 1: no address"},
        {"93ABCDEF000000000000000000C0", 0, "DF18 CF 3: no address"},
        {"94ABCDEF000000000000000000C0", 0, "DF18 CF 4: no address"},
        {"96ABCDEF000000000000000000C0", 0, "DF18 CF 6: no address"},
        {"97ABCDEF000000000000000000C0", 0, "DF18 CF 7: no address"},
        {"98ABCDEF000000000000000000C0", 0xABCDEF, "DF19 AF 0: the AA field"},
        {"99ABCDEF000000000000000000C0", 0, "DF19 AF 1: no address"},
        {"08ABCDEF000000", 0, "DF1: no address"},
        {"18ABCDEF000000", 0, "DF3: no address"},
        {"C0ABCDEF000000000000000000C0", 0, "DF24: no address"},
    };
    for (const auto& c : cases) {
        const ModeSMessage message = frame_from_hex(c.hex);
        // This call has to come before the check of the field, which looks at the value get_addr()
        // leaves behind even in a const message.
        EXPECT_EQ(message.get_addr(), c.address) << c.what;
        EXPECT_EQ(message.address, c.address) << c.what << ": cached";
    }
}

TEST(ModeSMessage, CachedAddressWinsOverTheFrame) {
    ModeSMessage message = frame_from_hex("8D4840D6202CC371C32CE0576098");
    EXPECT_EQ(message.get_addr(), 0x4840D6u);
    // Bytes 1 to 3 are the AA field. If the second call read the frame again, it would return 0.
    std::memset(message.frame + 1, 0, 3);
    EXPECT_EQ(message.get_addr(), 0x4840D6u) << "second call reads the cache";

    // The input recovers an AP address from the parity and hands it over.
    const ModeSMessage reply = frame_from_hex("2000103029DFE1", 0, 0x4840D6);
    EXPECT_EQ(reply.get_addr(), 0x4840D6u);
}

TEST(ModeSMessage, SetFrameNeverWritesPastTheFrame) {
    unsigned char bytes[32];
    std::memset(bytes, 0xFF, sizeof(bytes));
    ModeSMessage message{};
    // The source has 32 bytes but the frame holds 14, so index 13 is the last one written. A
    // longer copy would put 0xFF into receive_time.
    message.set_frame(bytes, sizeof(bytes), 7);
    EXPECT_EQ(message.frame[13], 0xFF);
    EXPECT_EQ(message.receive_time.tv_sec, 0) << "the field after the frame is untouched";
    EXPECT_EQ(message.address, 7u);
}

TEST(ModeSMessage, FormatAndLength) {
    // The top bit of the first byte decides the length: 0x7F is DF15 with 7 bytes, 0x80 is DF16
    // with 14. Extended squitters are 0x88 to 0x9F.
    for (unsigned first = 0; first < 256; ++first) {
        ModeSMessage message{};
        message.frame[0] = static_cast<std::uint8_t>(first);
        EXPECT_EQ(message.get_df(), first >> 3);
        EXPECT_EQ(message.length(), first >= 0x80 ? 14u : 7u) << first;
        EXPECT_EQ(message.is_short(), first < 0x80) << first;
        const unsigned df = first >> 3;
        EXPECT_EQ(message.is_extended_squitter(), df >= 17 && df <= 19) << first;
    }
}

TEST(ModeSMessage, TimestampSourceNames) {
    const char* names[] = {"UNKNOWN", "SYSTEM-UNCERTAIN", "SYSTEM-VALIDATED", "GPS-UNCERTAIN",
                           "GPS-VALIDATED"};
    // The index is the enumerator's value, so reordering the enum breaks the names.
    for (unsigned v = 0; v < 5; ++v) {
        EXPECT_STREQ(timestamp_source_name(static_cast<e_timestamp_source_t>(v)), names[v]);
    }
    // A value without a name gives a null pointer, which a caller must check before it prints the
    // result.
    EXPECT_EQ(timestamp_source_name(static_cast<e_timestamp_source_t>(5)), nullptr);
    EXPECT_EQ(timestamp_source_name(static_cast<e_timestamp_source_t>(255)), nullptr);
}

}  // namespace
}  // namespace kivo::libdecode
