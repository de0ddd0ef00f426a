// UAT messages from text and bytes, and what lengths and digits are accepted.

#include "libdecode/uat_message.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "libdecode/mode_s_message.h"

namespace kivo::libdecode {
namespace {

using Direction = UATMessage::MessageDirection;

// The message ring copies its slots bytewise.
static_assert(std::is_trivially_copyable_v<std::variant<ModeSMessage, UATMessage>>);

std::string digits(std::size_t count, char digit = '0') {
    return std::string(count, digit);
}

// Returns the message of the error thrown while parsing, or an empty string when the text is
// accepted. An exception of another type is not caught and fails the test.
std::string error_of(const std::string& text) {
    try {
        UATMessage message(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(UATMessageText, LengthDirectionAndDigitsAreCheckedBeforeUse) {
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
        const char* what;
    };
    // A valid text is one direction character and 36 or 68 digits, for 18 or 34 bytes. Each bad
    // text breaks only one rule, so the expected error names the check that caught it.
    const Case cases[] = {
        {"-" + digits(36), "", "a basic downlink message"},
        {"+" + digits(68), "", "a long uplink-direction message"},
        {"-" + digits(34), "Invalid hex message data!", "35 characters"},
        {"-" + digits(35), "Invalid hex message data!", "36 characters"},
        {"-" + digits(37), "Invalid hex message data!", "even length: an unpaired digit"},
        {"-" + digits(38), "Invalid hex message data!", "20 bytes: no payload is that long"},
        {"-" + digits(70), "Invalid hex message data!", "35 bytes: longer than a long payload"},
        {"+" + digits(864), "Invalid hex message data!", "a 432-byte uplink frame is not kept"},
        {"*" + digits(36), "Invalid message direction!", "unknown direction character"},
        {digits(37), "Invalid message direction!", "no direction character"},
        {"-" + digits(20) + "G" + digits(15), "invalid hex char", "a G among the digits"},
        {"-" + digits(35) + ";", "invalid hex char", "the reader's ';' not cut off"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.text), c.error) << c.what;
    }
}

TEST(UATMessageText, PayloadIsTheHexDigitsAfterTheDirection) {
    const UATMessage message(
        "-08a1b2c338e38f6aaaaa0f18019619e0b00afa836a18840000000200000000000000");
    EXPECT_EQ(message.direction, Direction::DOWNLINK);
    ASSERT_EQ(message.payload().size(), 34u);
    EXPECT_EQ(message.payload()[0], 0x08);
    EXPECT_EQ(message.payload()[33], 0x00);
    // The first byte 0x08 is 00001 000 in binary: the upper five bits are the type, 1, and the
    // lower three the address qualifier, 0.
    EXPECT_EQ(message.type(), 1);
    EXPECT_EQ(message.address_qualifier(), 0);
    EXPECT_EQ(message.address(), 0xA1B2C3u);
    // The text carries neither a time nor its source, so both keep their defaults until the caller
    // fills them in.
    EXPECT_EQ(message.receive_time, sTimeval{});
    EXPECT_EQ(message.timestamp_source, e_timestamp_source_t::UNKNOWN);

    // 34 digits F and 0A make 18 bytes. Type 31 is accepted at this length here; checking length
    // against type is left to UATDecoder, which refuses the pair.
    const UATMessage upper("+" + digits(34, 'F') + "0A");
    EXPECT_EQ(upper.direction, Direction::UPLINK);
    EXPECT_EQ(upper.payload()[0], 0xFF);
    EXPECT_EQ(upper.payload()[17], 0x0A);
    EXPECT_EQ(upper.type(), 31);
    EXPECT_EQ(upper.address_qualifier(), 7);
}

TEST(UATMessageBytes, OnlyDownlinkPayloadLengthsAreKept) {
    for (const std::size_t size : {18u, 34u}) {
        const std::vector<std::uint8_t> bytes(size, 0x5A);
        const UATMessage message(Direction::DOWNLINK, bytes);
        EXPECT_EQ(message.payload().size(), size);
        EXPECT_EQ(message.payload()[size - 1], 0x5A);
    }
    // Other lengths throw and are neither cut nor padded. Zero is among them, so an empty message
    // comes from the default constructor only.
    for (const std::size_t size : {0u, 1u, 17u, 19u, 35u, 432u}) {
        const std::vector<std::uint8_t> bytes(size, 0x5A);
        EXPECT_THROW(UATMessage(Direction::DOWNLINK, bytes), std::runtime_error) << size;
    }
}

TEST(UATMessageBytes, EmptyMessageHasNoHeader) {
    const UATMessage message;
    EXPECT_TRUE(message.payload().empty());
    // The header accessors return 0 when there are no bytes to read. 0 is also the type of a basic
    // message, so only payload() tells the two apart.
    EXPECT_EQ(message.type(), 0);
    EXPECT_EQ(message.address(), 0u);
}

TEST(H2a, PairsOfDigitsBecomeBytes) {
    EXPECT_EQ(h2a("0aFf19"), (std::vector<std::uint8_t>{0x0A, 0xFF, 0x19}));
    // Because h2a drops an odd digit silently, the message constructor has to check the length
    // itself to refuse 37 digits.
    EXPECT_EQ(h2a("abc"), (std::vector<std::uint8_t>{0xAB}));  // last unpaired digit ignored
    EXPECT_TRUE(h2a("").empty());
    EXPECT_THROW(h2a("0g"), std::runtime_error);
    // Whitespace is an error and is not skipped.
    EXPECT_THROW(h2a(" 1"), std::runtime_error);
}

}  // namespace
}  // namespace kivo::libdecode
