// The packet parser's datagram checks and its copy of a result's text.

#include "libcommon/packet.h"

#include <gtest/gtest.h>

#include <vector>

#include <test_support/net_test_peers.h>

namespace {

using net_test::Wire;

// A default-built record reports type 102 and length 0, so a read at offset 0 already finds no
// field and must come back empty.
TEST(PacketParser, FreshRecordHasNoValidType) {
    const sPacket p;
    EXPECT_EQ(p.type(), 102);
    EXPECT_EQ(p.length(), 0);
    EXPECT_FALSE(p.readU32(0).has_value()) << "no payload field lies within length 0";
}

TEST(PacketParser, DatagramChecks) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        int expected;
        const char* what;
    };
    // Wire fixes the length field before the zeros are appended, so the datagram ends up longer
    // than its header says: 12 + 4 bytes grow to 20 while the length stays 4.
    auto with_tail = [](std::vector<std::uint8_t> b, std::size_t extra) {
        b.resize(b.size() + extra, 0);
        return b;
    };
    // The expected value is what parse_datagram returns: the whole datagram's size when accepted,
    // such as 12 header bytes + 4 payload bytes = 16, or -2 when refused.
    const Case cases[] = {
        {Wire{.type = 3}.bytes(), 12, "header only"},
        {Wire{.type = 0, .payload = {1, 0, 0, 0}}.bytes(), 16, "result"},
        {with_tail(Wire{.type = 0, .payload = {1, 0, 0, 0}}.bytes(), 4), -2, "20 bytes, length 4"},
        {Wire{.type = 0, .payload = {1, 0, 0, 0}, .length = 8}.bytes(), -2,
         "length beyond the datagram"},
        {Wire{.magic = 0x0A0B, .type = 3}.bytes(), -2, "magic bytes swapped"},
        {Wire{.type = 3, .length = 1401}.bytes(), -2, "length above 1400"},
        {{0x0A, 0x0B, 0, 0, 0}, -2, "shorter than a header"},
    };
    for (const auto& c : cases) {
        sPacket p;
        EXPECT_EQ(packet::parse_datagram(c.bytes, p), c.expected) << c.what;
    }
}

TEST(PacketParser, ResultTextIsCopiedUpToItsTerminatorAndTheBuffer) {
    sPacket p;
    // The first four payload bytes are the code, lowest byte first: FB FF FF FF is 0xFFFFFFFB, or
    // -5 as a signed value. The text starts at the fifth byte.
    const auto bytes =
        Wire{.type = 0, .payload = {0xFB, 0xFF, 0xFF, 0xFF, 'n', 'o', 0, 'x'}}.bytes();
    ASSERT_GT(packet::parse_datagram(bytes, p), 0);
    const auto r = packet::read_result(p);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code, -5);
    std::array<char, 8> big{};
    EXPECT_EQ(packet::copy_text(r->text, big), 2u);
    EXPECT_STREQ(big.data(), "no");
    // Two bytes leave room for one character and the terminator, so "no" is cut to "n" and the
    // returned count, which excludes the terminator, is 1.
    std::array<char, 2> small{};
    EXPECT_EQ(packet::copy_text(r->text, small), 1u);
    EXPECT_STREQ(small.data(), "n");

    const auto unterminated =
        Wire{.type = 0, .payload = {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'}}.bytes();
    ASSERT_GT(packet::parse_datagram(unterminated, p), 0);
    EXPECT_EQ(packet::copy_text(packet::read_result(p)->text, big), 2u) << "ends at the payload";

    // The length matches the two payload bytes, so parsing accepts the datagram. Only read_result
    // refuses it, because a code takes four bytes.
    const auto short_result = Wire{.type = 0, .payload = {1, 0}}.bytes();
    ASSERT_GT(packet::parse_datagram(short_result, p), 0);
    EXPECT_FALSE(packet::read_result(p).has_value());
}

}  // namespace
