// Published DF20 replies against every register decoder: each must be read as its own
// register only, or a guesser over these decoders could not tell them apart.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "bds_test_support.h"
#include "libdecode/bds_10.h"
#include "libdecode/bds_17.h"
#include "libdecode/bds_1c.h"
#include "libdecode/bds_20.h"
#include "libdecode/bds_21.h"
#include "libdecode/bds_25.h"
#include "libdecode/bds_30.h"
#include "libdecode/bds_40.h"
#include "libdecode/bds_41.h"
#include "libdecode/bds_43.h"
#include "libdecode/bds_44.h"
#include "libdecode/bds_45.h"
#include "libdecode/bds_48.h"
#include "libdecode/bds_50.h"
#include "libdecode/bds_60.h"
#include "libdecode/bds_possibilities.h"

namespace kivo::libdecode {
namespace {

using testing::FakeAircraft;
using testing::frame_mb_word;

// Offers published frames to a full set of register decoders and checks that exactly one claims
// each frame, then checks the list the factory hands out. The helper here builds one owned decoder
// per register in ascending order. One test runs all frames through that set, another compares
// each decoder's type with a number table that must keep the same order. The decoders are reused
// between frames, so each is cleared before an attempt. The factory's list is separate and
// shorter: BDS41 and BDS48 are not in it.
std::vector<std::unique_ptr<BDSInterface>> every_register() {
    std::vector<std::unique_ptr<BDSInterface>> all;
    all.push_back(std::make_unique<BDS10>());
    all.push_back(std::make_unique<BDS17>());
    all.push_back(std::make_unique<BDS1C>());
    all.push_back(std::make_unique<BDS20>());
    all.push_back(std::make_unique<BDS21>());
    all.push_back(std::make_unique<BDS25>());
    all.push_back(std::make_unique<BDS30>());
    all.push_back(std::make_unique<BDS40>());
    all.push_back(std::make_unique<BDS41>());
    all.push_back(std::make_unique<BDS43>());
    all.push_back(std::make_unique<BDS44>());
    all.push_back(std::make_unique<BDS45>());
    all.push_back(std::make_unique<BDS48>());
    all.push_back(std::make_unique<BDS50>());
    all.push_back(std::make_unique<BDS60>());
    return all;
}

TEST(PublishedReplies, EachIsReadAsItsOwnRegisterOnly) {
    struct Row {
        const char* frame;
        BDSType only;
        const char* what;
    };
    // The MB field is digits 9 to 22 of a frame. Only in the first row does it begin with the
    // register's own number, 20; the others begin with 85, 18, 81 and 8F, so their content has to
    // tell them apart.
    const Row rows[] = {
        {"A000083E202CC371C31DE0AA1CCF", BDSType::BDS20, "identification KLM1017"},
        {"A000029C85E42F313000007047D3", BDSType::BDS40, "selected altitude 3008 ft"},
        {"A0001692185BD5CF400000DFC696", BDSType::BDS44, "wind 22 kt"},
        {"A000139381951536E024D4CCF6B5", BDSType::BDS50, "track and turn"},
        {"A00004128F39F91A7E27C46ADC21", BDSType::BDS60, "heading and speed"},
    };
    // None of this aircraft's has_ methods returns true, so the decoders get no known track, speed
    // or altitude to compare a reply with.
    const FakeAircraft unknown_aircraft;
    auto registers = every_register();
    for (const Row& r : rows) {
        std::vector<BDSType> accepting;
        for (const auto& decoder : registers) {
            // The decoders are shared by all rows, so values from the previous frame have to go
            // before the next attempt.
            decoder->clear();
            if (decoder->try_decode(frame_mb_word(r.frame), unknown_aircraft)) {
                accepting.push_back(decoder->get_bds_type());
            }
        }
        // Comparing whole lists fails on a missing, a wrong and an additional register alike, and
        // prints which ones accepted.
        EXPECT_EQ(accepting, std::vector<BDSType>{r.only}) << r.frame << ": " << r.what;
    }
}

TEST(PublishedReplies, TypesAreTheRegisterNumbers) {
    const std::uint8_t numbers[] = {0x10, 0x17, 0x1C, 0x20, 0x21, 0x25, 0x30, 0x40,
                                    0x41, 0x43, 0x44, 0x45, 0x48, 0x50, 0x60};
    auto registers = every_register();
    // Fatal, because the loop indexes numbers by the size of registers and would read past the
    // table if registers were longer.
    ASSERT_EQ(registers.size(), std::size(numbers));
    for (std::size_t i = 0; i < registers.size(); ++i) {
        EXPECT_EQ(bds_number(registers[i]->get_bds_type()), numbers[i]);
    }
}

TEST(BDSPossibilitiesFactory, ThirteenCandidatesInTryingOrderCreatedOnce) {
    const std::vector<BDSType> order = {
        BDSType::BDS10, BDSType::BDS17, BDSType::BDS1C, BDSType::BDS20, BDSType::BDS21,
        BDSType::BDS25, BDSType::BDS30, BDSType::BDS40, BDSType::BDS43, BDSType::BDS44,
        BDSType::BDS45, BDSType::BDS50, BDSType::BDS60,
    };
    const BDSPossibilitiesFactory factory;
    // Bound by reference: a copy would have an address of its own, and the last check could not
    // hold.
    const auto& candidates = factory.get_possibilities();
    std::vector<BDSType> types;
    for (const auto& candidate : candidates) {
        types.push_back(candidate->get_bds_type());
    }
    EXPECT_EQ(types, order);
    // The same address from a second call means that the list is kept, not built anew for each
    // caller.
    EXPECT_EQ(&factory.get_possibilities(), &candidates);
}

}  // namespace
}  // namespace kivo::libdecode
