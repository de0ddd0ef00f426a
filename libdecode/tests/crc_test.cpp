// The table-driven Mode-S parity against long division of the data bits.

#include "libdecode/crc.h"

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <test_support/frame_from_hex.h>

namespace {

using kivo::libdecode::mode_s_parity;
using kivo::libdecode::testing::bytes_from_hex;

// The definition itself: long division of the data bits followed by 24 zero bits by 0x1FFF409,
// one bit at a time. An independent check of the table-driven form.
std::uint32_t parity_by_long_division(const std::vector<std::uint8_t>& data) {
    std::vector<int> bits;
    for (std::uint8_t byte : data) {
        for (int i = 7; i >= 0; --i) {
            bits.push_back((byte >> i) & 1);
        }
    }
    bits.insert(bits.end(), 24, 0);
    constexpr std::uint32_t kGenerator = 0x1FFF409;
    for (std::size_t i = 0; i + 24 < bits.size(); ++i) {
        if (bits[i] != 0) {
            for (int k = 0; k <= 24; ++k) {
                bits[i + k] ^= (kGenerator >> (24 - k)) & 1;
            }
        }
    }
    std::uint32_t remainder = 0;
    for (std::size_t i = bits.size() - 24; i < bits.size(); ++i) {
        remainder = remainder << 1 | static_cast<std::uint32_t>(bits[i]);
    }
    return remainder;
}

struct ParityCase {
    std::string_view frame;
    std::uint32_t parity;  // of the data bits (all but the last three bytes)
    const char* what;
};

constexpr ParityCase kCases[] = {
    {"8D4840D6202CC371C32CE0576098", 0x576098, "DF17 identification, parity in the clear"},
    {"8D406B902015A678D4D220AA4BDA", 0xAA4BDA, "DF17 identification of another aircraft"},
    {"8D40621D58C382D690C8AC2863A7", 0x2863A7, "DF17 airborne position"},
    {"8DA05F219B06B6AF189400CBC33F", 0xCBC33F, "DF17 velocity"},
    {"5D4840D6F8740F", 0xF8740F, "DF11 all-call reply, interrogator code 0"},
    {"2000103029DFE1", 0x619F37, "DF4: parity XOR 4840D6 is the AP field"},
    {"A000139381951536E024D4CCF6B5", 0xF0BB67, "DF20: parity XOR 3C4DD2 is the AP field"},
};

TEST(ModeSParityTest, PublishedFramesAndTheDefinitionAgree) {
    for (const auto& c : kCases) {
        const auto bytes = bytes_from_hex(c.frame);
        const std::vector<std::uint8_t> data(bytes.begin(), bytes.end() - 3);
        EXPECT_EQ(mode_s_parity(data.data(), data.size()), c.parity) << c.what;
        EXPECT_EQ(parity_by_long_division(data), c.parity) << c.what;
    }
}

// Random data of every length up to 20 bytes: the table-driven remainder equals the long division.
TEST(ModeSParityTest, TableMatchesLongDivisionOnRandomData) {
    std::mt19937 random(20);
    for (int round = 0; round < 500; ++round) {
        std::vector<std::uint8_t> data(static_cast<std::size_t>(round % 21));
        for (auto& byte : data) {
            byte = static_cast<std::uint8_t>(random());
        }
        ASSERT_EQ(mode_s_parity(data.data(), data.size()), parity_by_long_division(data));
    }
}

}  // namespace
