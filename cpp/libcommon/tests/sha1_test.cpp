// The SHA-1 digest against standard vectors and OpenSSL, however the bytes are fed.

#include "libcommon/sha1.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace {

// Reads exactly five words. Each is padded to eight digits, giving 40 in all; without the padding
// a word such as 0x0098ba82 would lose its leading zeros and no longer match the expected text.
std::string hex_words(const unsigned int* words) {
    return fmt::format("{:08x}{:08x}{:08x}{:08x}{:08x}", words[0], words[1], words[2], words[3],
                       words[4]);
}

// Feeds the whole message in a single Input call to a fresh object, so results do not depend on
// earlier calls.
std::string digest_of(const std::string& message) {
    SHA1 sha;
    sha.Input(message.data(), static_cast<unsigned int>(message.size()));
    // The zeros keep the returned text defined even if Result fails, since EXPECT_TRUE records the
    // failure and carries on.
    unsigned int words[5] = {};
    EXPECT_TRUE(sha.Result(words));
    return hex_words(words);
}

std::string openssl_digest_of(const std::string& message) {
    // The unique_ptr frees the context on every way out of the function.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    EXPECT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr), 1);
    EXPECT_EQ(EVP_DigestUpdate(ctx.get(), message.data(), message.size()), 1);
    EXPECT_EQ(EVP_DigestFinal_ex(ctx.get(), md, &md_len), 1);
    std::string hex;
    // SHA-1 yields 20 bytes, so two digits per byte give the same 40-digit form as hex_words and
    // the strings can be compared directly.
    for (unsigned int i = 0; i < md_len; ++i) {
        hex += fmt::format("{:02x}", md[i]);
    }
    return hex;
}

TEST(Sha1, StandardVectors) {
    struct Case {
        std::string message;
        const char* digest;
        const char* what;
    };
    // Padding adds one marker byte and an 8-byte length. 55 + 9 = 64 fills one block exactly,
    // while 56 + 9 = 65 needs a second.
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "empty message"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "one block"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1", "56 bytes: padding takes a second block"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f", "one million a"},
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a",
         "55 bytes: padding and length just fit one block"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699",
         "56 bytes: the length no longer fits"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d",
         "64 bytes: one full block, then a padding block"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(digest_of(c.message), c.digest) << c.what;
    }
}

TEST(Sha1, AgreesWithOpenSslAroundEveryBlockBoundary) {
    std::string message;
    for (int length = 0; length <= 200; ++length) {
        // The comparison comes before the append, so the empty message is checked too. Lengths up
        // to 200 cross the 64, 128 and 192 byte block ends and the points 55, 119 and 183, after
        // which the length field moves into another block.
        EXPECT_EQ(digest_of(message), openssl_digest_of(message)) << length << " bytes";
        message += static_cast<char>(length * 37 + 11);  // every byte value, high ones too
    }
}

TEST(Sha1, EveryWayOfFeedingGivesTheSameWords) {
    const std::string message = "The quick brown fox jumps over the lazy dog";
    const std::string expected = "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12";

    SHA1 by_byte;
    for (const char c : message) {
        by_byte.Input(c);
    }
    SHA1 by_stream;
    // Mixes the stream operator's argument types: a plain string, a char, an unsigned char and an
    // unsigned string. Joined together, the pieces form the same sentence.
    by_stream << "The quick brown fox " << 'j' << static_cast<unsigned char>('u')
              << reinterpret_cast<const unsigned char*>("mps over the lazy dog");

    unsigned int words[5];
    ASSERT_TRUE(by_byte.Result(words));
    EXPECT_EQ(hex_words(words), expected);
    ASSERT_TRUE(by_stream.Result(words));
    EXPECT_EQ(hex_words(words), expected);
    EXPECT_EQ(digest_of(message), expected);
}

TEST(Sha1, InputAfterResultCorruptsUntilReset) {
    SHA1 sha;
    sha << "abc";
    unsigned int first[5];
    ASSERT_TRUE(sha.Result(first));

    unsigned int again[5] = {};
    ASSERT_TRUE(sha.Result(again)) << "a second Result does not pad again";
    EXPECT_EQ(hex_words(again), hex_words(first));

    sha.Input("", 0);
    ASSERT_TRUE(sha.Result(again)) << "empty input after Result changes nothing";

    // The digest is already finished, so real input now spoils the object: Result returns false
    // and leaves the caller's array as it was, which the preset values make visible.
    sha << "d";
    unsigned int untouched[5] = {1, 2, 3, 4, 5};
    EXPECT_FALSE(sha.Result(untouched));
    EXPECT_EQ(untouched[0], 1u);

    // Reset clears the failure as well as the data, so the next Result is the digest of an empty
    // message.
    sha.Reset();
    unsigned int empty[5];
    ASSERT_TRUE(sha.Result(empty));
    EXPECT_EQ(hex_words(empty), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace
