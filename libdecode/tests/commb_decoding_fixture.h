// A decoder with its own guesser for tests of recognised Comm-B replies.

#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "libdecode/bds_guesser.h"
#include "libdecode/mode_s.h"

namespace kivo::libdecode::testing {

// A decoder with its own register guesser, for tests of what recognised Comm-B replies do.
struct CommBDecodingFixture : ::testing::Test {
    std::shared_ptr<BDSGuesser> guesser = BDSGuesserFactory{}.create_bds_guesser();
    cModeS decoder{guesser};

    // Decodes and checks that the guesser recognised exactly `expected` (none: not a hit).
    void decode_as(const ModeSMessage& message, sAircraft& aircraft, BDSType expected) {
        const std::int64_t before = guesser->hits_of(expected);
        ASSERT_TRUE(decoder.decode(message, aircraft));
        ASSERT_EQ(guesser->hits_of(expected), before + 1) << "not recognised as its register";
    }
};

}  // namespace kivo::libdecode::testing
