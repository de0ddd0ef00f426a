// The stream-sync schedule, the filter exchange's packets and the log-in password.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <set>
#include <vector>

#include "../src/filter_exchange.h"
#include "../src/sync_schedule.h"
#include "bs/bs_context.h"

namespace {

using namespace std::chrono_literals;
using bs::detail::SyncSchedule;
using Time = SyncSchedule::TimePoint;

TEST(FeedPassword, Sha1HexOfTheKeyAndTheProtocolVersion) {
    // The SHA-1 of "abc" is a published test value, so this check does not depend on the OpenSSL
    // comparison below.
    EXPECT_EQ(bs::feed_password("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d:250");
    // Checked against OpenSSL: every word keeps its leading zeros ("feedkey4" has one).
    for (const std::string key : {"", "feedkey4", "a longer feed key with spaces"}) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha1(), nullptr);
        std::string hex;
        for (unsigned i = 0; i < length; ++i) {
            // Two digits per byte, zero-padded; without the padding a byte such as 0x0a would
            // shorten the expected text.
            hex += fmt::format("{:02x}", digest[i]);
        }
        const std::string password = bs::feed_password(key);
        EXPECT_EQ(password, hex + ":250") << key;
        // SHA-1 gives 20 bytes, so 40 hex digits plus the 4 characters of ":250".
        EXPECT_EQ(password.size(), 44u) << key;
    }
}

TEST(FeedSyncSchedule, PositiveAnswersGrowTheIntervalTo300) {
    // The schedule works on the caller's counter, so failures outlive a single schedule and can be
    // summed over links. It starts at 2 here to make the clearing visible.
    int udp_failures = 2;
    const Time t0{};
    SyncSchedule sync(udp_failures, SyncSchedule::kStartInterval, t0);
    std::vector<std::int64_t> seen;
    for (int i = 0; i < 10; ++i) {
        // Every step uses the same t0, so the growth comes from the answers and not from elapsed
        // time.
        sync.sent(t0, true);
        sync.answered(true, t0);
        seen.push_back(sync.interval());
    }
    // Each positive answer adds 30 until the seventh reaches 300, where the interval stays.
    EXPECT_EQ(seen, (std::vector<std::int64_t>{120, 150, 180, 210, 240, 270, 300, 300, 300, 300}));
    EXPECT_EQ(udp_failures, 0) << "a positive answer clears the count over all links";
}

TEST(FeedSyncSchedule, DeniedUdpIntervalIsNotGrownButResetsOnFailure) {
    int udp_failures = 0;
    SyncSchedule sync(udp_failures, SyncSchedule::kDeniedUdpInterval, Time{});
    sync.sent(Time{}, true);
    sync.answered(true, Time{});
    // 360 already lies above the 300 at which growth stops; a positive answer neither raises it
    // nor pulls it down to 300.
    EXPECT_EQ(sync.interval(), 360);
    sync.sent(Time{}, true);
    sync.answered(false, Time{});
    EXPECT_EQ(sync.interval(), 90);
}

TEST(FeedSyncSchedule, FailuresTimeOutsAndTheCountCarried) {
    int udp_failures = 0;
    const Time t0{};
    SyncSchedule sync(udp_failures, SyncSchedule::kStartInterval, t0);
    sync.sent(t0, true);
    EXPECT_EQ(sync.count(), 1);
    // The second argument is the length of one second. 44.999 s counts as 44 whole seconds, one
    // short of the 45 allowed for a single sync.
    EXPECT_FALSE(sync.timed_out(t0 + 44s + 999ms, 1s)) << "whole seconds: 44";
    EXPECT_TRUE(sync.timed_out(t0 + 45s, 1s));
    sync.time_out(t0 + 45s);
    EXPECT_FALSE(sync.pending());
    // A time-out moves last() from the sending time to the moment the time-out was noted.
    EXPECT_EQ(sync.last(), t0 + 45s);
    EXPECT_EQ(sync.count(), 1) << "the previous count rides on the next sync";
    sync.sent(t0 + 50s, true);
    sync.answered(false, t0 + 51s);
    EXPECT_FALSE(sync.exhausted());
    sync.sent(t0 + 60s, false);  // its send failed: nothing awaits an answer
    EXPECT_FALSE(sync.pending());
    sync.sent(t0 + 61s, true);
    EXPECT_EQ(sync.count(), 2);
    // Two syncs are counted, so the wait is 2 * 45 = 90 s from the sync sent at 61 s; the limit
    // itself already counts as timed out.
    EXPECT_TRUE(sync.timed_out(t0 + 61s + 90s, 1s)) << "45 s per sync counted";
    EXPECT_FALSE(sync.timed_out(t0 + 61s + 89s, 1s));
    sync.time_out(t0 + 200s);
    EXPECT_TRUE(sync.exhausted());
    // By now there have been a time-out at 45 s, a negative answer at 51 s and a time-out at 200
    // s. After the first two the schedule was not yet exhausted.
    EXPECT_EQ(udp_failures, 3);
}

TEST(FeedFilterExchange, RequestCarriesHeldBackAircraftWithTheirPositionFlag) {
    bs::BSContext::IgnoreList list;
    list[0x4840D6] = {100, 2, true};
    list[0xABCDEF] = {100, 1, false};
    // Has a position but no hits, so the request must hold two words of 4 bytes, not three.
    list[0x000001] = {100, 0, true};  // never hit: not reported
    const sPacket request = bs::detail::make_filter_request(list, 0x5A);
    EXPECT_EQ(request.type(), 41);
    EXPECT_EQ(request.id(), 0x5A);
    ASSERT_EQ(request.length(), 8);
    // Compared as a set, so the test does not depend on the order in which the list is walked. The
    // address fills the low 24 bits and bit 24 is the position flag: 0x4840D6 with a position
    // becomes 0x014840D6, while 0xABCDEF without one stays unchanged.
    std::set<std::uint32_t> words{*request.readU32(0), *request.readU32(4)};
    EXPECT_EQ(words, (std::set<std::uint32_t>{0x014840D6, 0x00ABCDEF}));

    const bs::BSContext::IgnoreList one{{0x4840D6, {100, 1, true}}};
    const sPacket single = bs::detail::make_filter_request(one, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(single.payload.begin(), single.payload.begin() + 4),
              (std::vector<std::uint8_t>{0xD6, 0x40, 0x48, 0x01}))
        << "least significant byte first";

    // Together with the two hit entries above, 402 aircraft qualify, which would take 1608 bytes;
    // the request stops at 325 * 4 = 1300.
    for (std::uint32_t a = 1; a <= 400; ++a) {
        list[0x100000 + a] = {100, 1, false};
    }
    EXPECT_EQ(bs::detail::make_filter_request(list, 0).length(), 1300) << "at most 325 words";
}

TEST(FeedFilterExchange, ReplyReplacesTheListAndShortRepliesEmptyIt) {
    struct Case {
        const char* why;
        std::vector<std::uint8_t> payload;
        std::vector<std::uint32_t> addresses;
    };
    // Words are read least significant byte first, so D6 40 48 00 gives 0x4840D6. Six bytes hold
    // one whole word, and two bytes hold none.
    const Case cases[] = {
        {"two words", {0xD6, 0x40, 0x48, 0, 0xEF, 0xCD, 0xAB, 0}, {0x4840D6, 0xABCDEF}},
        {"a 2-byte payload empties the list", {1, 2}, {}},
        {"a trailing partial word is left out", {0xD6, 0x40, 0x48, 0, 9, 9}, {0x4840D6}},
    };
    for (const auto& c : cases) {
        bs::BSContext::IgnoreList list;
        // An old entry that appears in none of the replies; the exact size check below fails if it
        // survives.
        list[0x999999] = {1000, 5, true};
        sPacket reply;
        reply.setType(41);
        reply.setLength(static_cast<std::uint16_t>(c.payload.size()));
        std::copy(c.payload.begin(), c.payload.end(), reply.payload.begin());
        EXPECT_EQ(bs::detail::apply_filter_reply(reply, list, 500), c.addresses.size()) << c.why;
        EXPECT_EQ(list.size(), c.addresses.size()) << c.why;
        for (const auto a : c.addresses) {
            ASSERT_EQ(list.count(a), 1u) << c.why;
            // Entries run for 90 s from the time passed in: 500 + 90 = 590.
            EXPECT_EQ(list.at(a).until, 590) << c.why;
            EXPECT_EQ(list.at(a).hits, 0u) << c.why;
        }
    }
}

TEST(FeedFilterExchange, PurgeDropsOnlyEntriesBeforeNow) {
    bs::BSContext::IgnoreList list{{1, {99, 0, false}}, {2, {100, 0, false}}, {3, {101, 0, false}}};
    // An entry whose time equals now survives the purge, so only 99 goes. Packing is stricter:
    // there an entry ending exactly now no longer holds its aircraft back.
    bs::detail::purge_expired(list, 100);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(list.count(1), 0u);
}

}  // namespace
