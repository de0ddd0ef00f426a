// The skip list of addresses not fed to tarsk: how long a listing holds and when it is purged.

#include <chrono>
#include <vector>

#include <gtest/gtest.h>
#include <tarsk/selective_adsb.h>

#include <test_support/fake_feed_service.h>

namespace {

using namespace std::chrono_literals;
using kivo::tarsk::SelectiveADSB;

constexpr unsigned kAddress = 0x4840D6;
constexpr unsigned kOther = 0x3C6586;

// Times from the first listing: the relisting at 30 s moves the end to 90 s, so the entry still
// counts at exactly 90 s and has gone one nanosecond later.
TEST(SelectiveADSB, ListingHoldsForSixtySecondsInclusiveAndRelistingExtendsIt) {
    FakeSteadyClock clock;
    SelectiveADSB skip(clock);
    EXPECT_FALSE(skip.is_address_skipped(kAddress));
    skip.update_skip_list({kAddress});
    clock.advance(30s);
    EXPECT_TRUE(skip.is_address_skipped(kAddress));
    skip.update_skip_list({kAddress});  // now valid until +90 s from the first listing
    clock.advance(60s);
    EXPECT_TRUE(skip.is_address_skipped(kAddress)) << "exactly 60 s old still counts";
    clock.advance(1ns);
    EXPECT_FALSE(skip.is_address_skipped(kAddress));
    // Never listed, so the expiry of another entry has no bearing on it.
    EXPECT_FALSE(skip.is_address_skipped(kOther));
}

TEST(SelectiveADSB, EmptyListChangesNothingAndUnlistedEntriesKeepTheirAge) {
    FakeSteadyClock clock;
    SelectiveADSB skip(clock);
    skip.update_skip_list({kAddress, kOther});
    clock.advance(50s);
    // An empty list neither clears the entries nor renews them. At the end kAddress is 61 s old
    // and has expired, while kOther, listed again at 50 s, is only 11 s old.
    skip.update_skip_list({});
    skip.update_skip_list({kOther});
    clock.advance(11s);
    EXPECT_FALSE(skip.is_address_skipped(kAddress));
    EXPECT_TRUE(skip.is_address_skipped(kOther));
}

TEST(SelectiveADSB, ExpiredEntriesStayUntilAPurgeMoreThan120SecondsAfterThePrevious) {
    FakeSteadyClock clock;
    SelectiveADSB skip(clock);
    skip.update_skip_list({kAddress, kOther});
    clock.advance(120s);
    // The lookup asks about an unlisted address on purpose: asking about a listed one would erase
    // it once expired and change the size without any purge.
    EXPECT_FALSE(skip.is_address_skipped(0x111111));  // no purge yet: exactly 120 s
    EXPECT_EQ(skip.size(), 2U);
    clock.advance(1s);
    EXPECT_FALSE(skip.is_address_skipped(0x111111));  // the purge runs
    EXPECT_EQ(skip.size(), 0U);
}

TEST(SelectiveADSB, ExpiredEntryAskedAboutIsErasedAtOnce) {
    FakeSteadyClock clock;
    SelectiveADSB skip(clock);
    skip.update_skip_list({kAddress, kOther});
    clock.advance(61s);
    // At 61 s no purge is due, so the drop from 2 to 1 comes from this lookup alone. kOther has
    // expired as well but stays, as nobody asked about it.
    EXPECT_FALSE(skip.is_address_skipped(kAddress));
    EXPECT_EQ(skip.size(), 1U);
}

}  // namespace
