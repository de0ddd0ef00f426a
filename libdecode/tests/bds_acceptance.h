// Runs a table of MB fields through one register decoder and checks which it accepts.

#pragma once

#include <gtest/gtest.h>

#include <initializer_list>

#include "bds_test_support.h"

namespace kivo::libdecode::testing {

template <typename Decoder>
void expect_acceptance(std::initializer_list<AcceptanceCase> cases,
                       const FakeAircraft& aircraft = {}) {
    Decoder decoder;
    for (const AcceptanceCase& c : cases) {
        EXPECT_EQ(accepts(decoder, mb_word(c.mb), aircraft), c.accepted) << c.mb << ": " << c.what;
    }
}

}  // namespace kivo::libdecode::testing
