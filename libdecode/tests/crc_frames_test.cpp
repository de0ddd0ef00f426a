// The Mode-S parity of published frames, with and without an overlaid address.

#include "libdecode/crc.h"

#include <gtest/gtest.h>

#include <span>

#include <test_support/frame_from_hex.h>

namespace kivo::libdecode {
namespace {

using testing::bytes_from_hex;

// Published frames: the field after the data is the parity itself (DF 11, 17) or the parity
// XOR the address of aircraft 4840D6, whose replies are the textbook examples.
TEST(ModeSParity, PublishedFrames) {
    struct Case {
        const char* hex;
        std::uint32_t address;  // what the last 3 bytes hold beyond the parity
        const char* what;
    };
    const Case cases[] = {
        {"8D4840D6202CC371C32CE0576098", 0, "DF17 identification: parity 576098"},
        {"8D40621D58C382D690C8AC2863A7", 0, "DF17 airborne position"},
        {"5D4840D6F8740F", 0, "DF11 all-call reply, interrogator code 0"},
        {"02011030F39759", 0x4840D6, "DF0 short air-air surveillance"},
        {"2000103029DFE1", 0x4840D6, "DF4 altitude reply"},
        {"28000AAA02E41F", 0x4840D6, "DF5 identity reply"},
        {"A8000AAA202CC371C32CE0723916", 0x4840D6, "DF21 Comm-B identity reply"},
    };
    for (const auto& c : cases) {
        const auto frame = bytes_from_hex(c.hex);
        const auto data = std::span(frame).first(frame.size() - 3);
        const std::uint32_t field = std::uint32_t{frame[frame.size() - 3]} << 16 |
                                    std::uint32_t{frame[frame.size() - 2]} << 8 |
                                    frame[frame.size() - 1];
        EXPECT_EQ(mode_s_parity(data) ^ c.address, field) << c.what;
    }
}

}  // namespace
}  // namespace kivo::libdecode
