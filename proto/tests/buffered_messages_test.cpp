// Buffer files: one BufferedMessages each, written and read whole through streams.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <kivo/proto/buffered_messages.pb.h>

#include "wire_bytes.h"

namespace {

using kivo::proto::BufferedMessages;
using kivo::proto::testing::hex;
using kivo::proto::testing::wire;

// Checks that a buffer file is a bare run of tagged, length-prefixed datagrams by comparing exact
// bytes, reading a file back, and parsing empty and truncated input. Serializing goes through this
// helper, which records a failed write as a non-fatal failure and still returns whatever reached
// the stream.
std::string write_file(const BufferedMessages& messages) {
    std::ostringstream file;
    EXPECT_TRUE(messages.SerializeToOstream(&file));
    return file.str();
}

TEST(BufferedMessages, FileIsTheTaggedDatagramsAndNothingElse) {
    BufferedMessages messages;
    messages.add_message(wire({0x01, 0x02, 0x03}));
    EXPECT_EQ(hex(write_file(messages)), hex(wire({0x0A, 0x03, 0x01, 0x02, 0x03})));

    // A 128-byte datagram needs a two-byte length: 131 bytes more.
    const std::size_t before = messages.ByteSizeLong();
    messages.add_message(std::string(128, '\xAA'));
    // One tag byte, two length bytes and 128 data bytes make 131.
    EXPECT_EQ(messages.ByteSizeLong(), before + 131);
    EXPECT_EQ(write_file(messages).size(), messages.ByteSizeLong());
}

TEST(BufferedMessages, ReadsBackInOrderByteForByte) {
    BufferedMessages written;
    // The explicit length 12 keeps the leading NUL, which would otherwise end the literal at once.
    written.add_message(std::string("\x00\xFF\x80 not text", 12));  // bytes, never UTF-8 checked
    written.add_message("");                                        // written as 0A 00
    written.add_message("third");
    const std::string file = write_file(written);
    // The first record fills offsets 0 to 13: tag, length and 12 bytes.
    EXPECT_EQ(hex(file.substr(14, 2)), hex(wire({0x0A, 0x00})));

    std::istringstream in(file);
    BufferedMessages read;
    ASSERT_TRUE(read.ParseFromIstream(&in));
    // Fatal on mismatch, so the loop never indexes past the parsed messages.
    ASSERT_EQ(read.message_size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(read.message(i), written.message(i)) << i;
    }
}

TEST(BufferedMessages, EmptyFileHoldsNothingAndACutFileFails) {
    std::istringstream empty;
    BufferedMessages read;
    ASSERT_TRUE(read.ParseFromIstream(&empty));
    EXPECT_EQ(read.message_size(), 0);

    // The length promises five bytes but only one follows.
    std::istringstream cut(wire({0x0A, 0x05, 0x01}));
    EXPECT_FALSE(read.ParseFromIstream(&cut));
}

}  // namespace
