// Hexadecimal and Base64 against RFC vectors and OpenSSL, and the lenient decoder.

#include "libcommon/util_encoding.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Checks the hexadecimal and Base64 helpers against fixed vectors, round trips and OpenSSL's
// encoder. Base64 text is decoded through this one wrapper, which passes pointer and length, so an
// input may hold any byte. Expected values that contain a zero byte are built with an explicit
// length, because a plain literal would end there. The tests share no state and can run in any
// order.
std::string decode(const std::string& text) {
    return util::base64_decode(text.data(), static_cast<unsigned int>(text.size()));
}

TEST(UtilEncoding, HexDigitsToBytes) {
    EXPECT_EQ(util::hex_to_bin("0aFf"), std::string("\x0A\xFF", 2));
    EXPECT_EQ(util::hex_to_bin("abc"), "\xAB") << "an unpaired last digit is dropped";
    EXPECT_EQ(util::hex_to_bin(""), "");
    EXPECT_EQ(util::hex_to_bin_sv<std::basic_string<unsigned char>>("00ff80"),
              (std::basic_string<unsigned char>{0x00, 0xFF, 0x80}));
}

TEST(UtilEncoding, IllegalHexThrowsACString) {
    // "0ag" has its bad character in the unpaired last place: that digit is dropped from the
    // output, yet it must still be checked.
    for (const char* text : {"0g", "zz", "0a1x", "0ag", "\xC3\xA9"}) {
        try {
            util::hex_to_bin(text);
            ADD_FAILURE() << text << " did not throw";
        } catch (const char* what) {
            EXPECT_STREQ(what, "hex_to_bin - illegal hex char");
        }
    }
}

TEST(UtilEncoding, UppercaseHexDigitIsUnchecked) {
    EXPECT_EQ(util::hex_to_bin_uppercase('0'), 0);
    EXPECT_EQ(util::hex_to_bin_uppercase('9'), 9);
    EXPECT_EQ(util::hex_to_bin_uppercase('A'), 10);
    EXPECT_EQ(util::hex_to_bin_uppercase('F'), 15);
    // A byte above 127 takes the letter rule on every target: 0xC3 - 55.
    EXPECT_EQ(util::hex_to_bin_uppercase('\xC3'), 0xC3 - 55);
}

TEST(UtilEncoding, BinToHexFormatsEveryByte) {
    EXPECT_EQ(util::bin_to_hex(std::string("\x00\x7F\x80\xFF", 4), "%02x"), "007f80ff");
    EXPECT_EQ(util::bin_to_hex("\x01\x02", "%02X:"), "01:02:");
    EXPECT_EQ(util::bin_to_hex("", "%02x"), "");
}

TEST(UtilEncoding, Base64Rfc4648Vectors) {
    struct Case {
        const char* plain;
        const char* encoded;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::base64_encode(c.plain), c.encoded);
        EXPECT_EQ(decode(c.encoded), c.plain) << c.encoded;
    }
}

TEST(UtilEncoding, Base64EncodeAgreesWithOpenSsl) {
    std::mt19937 rng(42);
    for (std::size_t length = 0; length < 100; ++length) {
        std::string bytes(length, '\0');
        for (auto& b : bytes) {
            b = static_cast<char>(rng());
        }
        // Four characters for each started group of three bytes, plus the terminating zero that
        // EVP_EncodeBlock writes but leaves out of its result. For 4 bytes: (4 + 2) / 3 = 2
        // groups, so 8 + 1 = 9.
        std::vector<unsigned char> expected(4 * ((length + 2) / 3) + 1);
        const int n =
            EVP_EncodeBlock(expected.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(length));
        const std::string encoded = util::base64_encode(bytes);
        EXPECT_EQ(encoded, std::string(expected.begin(), expected.begin() + n)) << length;
        EXPECT_EQ(decode(encoded), bytes) << length;
    }
}

TEST(UtilEncoding, Base64DecodeIsLenient) {
    struct Case {
        std::string encoded;
        std::string plain;
        const char* what;
    };
    // "-_8" traced: the digits are 62, 63 and 60, bits 111110 111111 111100. The first 16 bits
    // give 0xFB 0xFF and the two left over are dropped. In the row with \xFF\x80, two characters
    // of value 0 form an unpadded group, hence one extra zero byte.
    const Case cases[] = {
        {"YWI=", "ab", "padded"},
        {"YWI", "ab", "unpadded"},
        {"YQ", "a", "unpadded single byte"},
        {"-_8", "\xFB\xFF", "URL-safe alphabet"},
        {"+/8", "\xFB\xFF", "standard alphabet"},
        {".,8=", "\xFB\xFF", "the other variants"},
        {"Zm9v\xFF\x80", std::string("foo\0", 4), "bytes outside both alphabets count as 0"},
        {"=", std::string("\0", 1), "padding alone"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.encoded), c.plain) << c.what;
    }
}

}  // namespace
