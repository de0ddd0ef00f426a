// The connection the embedded HTTP server closes for room: by peer group, then by age.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "http_room.h"

namespace {

using libcommon_impl::peer_group;
using libcommon_impl::room_victim;

sockaddr_storage address(const char* text) {
    // Zeroed, so that port and scope id are alike in all the addresses and two groups can differ
    // by family and address alone.
    sockaddr_storage storage{};
    if (std::string(text).find(':') == std::string::npos) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        ::inet_pton(AF_INET, text, &v4.sin_addr);
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, text, &v6.sin6_addr);
    }
    return storage;
}

TEST(HttpRoom, PeerGroups) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
        const char* comment;
    };
    const Case cases[] = {
        {"127.0.0.2", "127.0.0.2", true, "one IPv4 address"},
        {"127.0.0.2", "127.0.0.3", false, "IPv4 addresses apart"},
        {"127.0.0.2", "::ffff:127.0.0.2", true, "an IPv4-mapped address is its IPv4 one"},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true, "one IPv6 /64"},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false, "IPv6 /64s apart"},
        {"::1", "0.0.0.1", false, "the IPv6 loopback is no IPv4 address"},
        {"fe80::1", "fe80::1", true, "one link-local address"},
        {"fe80::1", "fe80::2", false, "link-local hosts of one /64 apart"},
        {"fec0::1", "fec0::2", false, "the old site-local block by host as well"},
        {"feff:1:2:3::1", "feff:1:2:3::2", false, "the top of fe80::/9 by host"},
        {"fe7f:1:2:3::1", "fe7f:1:2:3::2", true, "just below fe80::/9: by /64"},
    };
    for (const Case& c : cases) {
        // The groups are compared with == first and the bools then, so a failure prints true or
        // false and the row's comment.
        EXPECT_EQ(peer_group(address(c.a)) == peer_group(address(c.b)), c.same) << c.comment;
    }
}

// The index of the chosen entry, -1 for none.
template <typename Entries>
int index_of(const Entries& entries, typename Entries::const_iterator chosen) {
    // The end is tested first, since its distance from begin() would be the size, not -1. The
    // iterator must come from this same container.
    return chosen == entries.end() ? -1 : static_cast<int>(chosen - entries.begin());
}

// The tables fill this by position, so a change in the order of the fields changes what their rows
// mean.
struct Entry {
    bool connection;  // open
    bool complete;
    // Lower has waited longer: of b's 5 and 3 in the first case below, 3 goes.
    int since;
    libcommon_impl::PeerGroup group;
};

TEST(HttpRoom, VictimIsTheLongestWaitingOfTheLargestGroup) {
    struct Case {
        const char* comment;
        std::vector<Entry> entries;
        int victim;  // index, -1 none
    };
    // The tables rest on the grouping that PeerGroups checks, so a break there can fail rows here
    // too.
    const auto a = peer_group(address("10.0.0.1"));
    const auto b = peer_group(address("10.0.0.2"));
    const auto c6 = peer_group(address("2001:db8::1"));
    const auto d6 = peer_group(address("2001:db8::2"));  // the same /64
    const auto l1 = peer_group(address("fe80::1"));
    const auto l2 = peer_group(address("fe80::2"));  // the same /64
    // In the complete heads case, a's three entries count as one, the 9, which ties with b's one;
    // the 5 has waited longer, so index 3 goes. In the link-local case l1 holds two against l2's
    // one, so its 5 goes at index 0; counted by /64, the 4 at index 1 would.
    const Case cases[] = {
        {"the group with most, though another waited longer",
         {{true, false, 1, a}, {true, false, 5, b}, {true, false, 3, b}},
         2},
        {"a tie between groups: the longest-waiting of them",
         {{true, false, 4, a}, {true, false, 2, b}, {true, false, 3, a}, {true, false, 6, b}},
         1},
        {"complete heads neither count nor go",
         {{true, true, 1, a}, {true, true, 2, a}, {true, false, 9, a}, {true, false, 5, b}},
         3},
        {"closed entries neither count nor go",
         {{false, false, 1, a}, {false, false, 2, a}, {true, false, 7, a}, {true, false, 6, b}},
         3},
        {"addresses of one IPv6 /64 count together",
         {{true, false, 5, c6}, {true, false, 4, d6}, {true, false, 1, a}},
         1},
        {"link-local hosts of one /64 count apart",
         {{true, false, 5, l1}, {true, false, 4, l2}, {true, false, 6, l1}},
         0},
        {"nothing to close", {{true, true, 1, a}, {false, false, 2, b}}, -1},
    };
    for (const Case& c : cases) {
        // The victim is an iterator into this copy, so index_of has to measure it against the same
        // vector.
        std::vector<Entry> entries = c.entries;
        EXPECT_EQ(index_of(entries, room_victim(entries)), c.victim) << c.comment;
    }
}

struct Answer {
    bool connection;  // open
    // Outranks group size and standing: stalled goes first, then behind, then keeping.
    libcommon_impl::AnswerPace pace;
    // Lower goes first within a tier and may be negative; it has no say across tiers.
    int standing;
    libcommon_impl::PeerGroup group;
};

TEST(HttpRoom, AnswerResetIsFromTheFirstTierHeldThenTheLargestGroup) {
    struct Case {
        const char* comment;
        std::vector<Answer> answers;
        int victim;  // index, -1 none
    };
    using enum libcommon_impl::AnswerPace;
    const auto a = peer_group(address("10.0.0.1"));
    const auto b = peer_group(address("10.0.0.2"));
    const auto c = peer_group(address("10.0.0.3"));
    const auto d = peer_group(address("10.0.0.4"));
    const auto l1 = peer_group(address("fe80::1"));
    const auto l2 = peer_group(address("fe80::2"));
    // In the last case a has the most answers, three, but one of them stalled, while b has two
    // stalled; b's lower one, 7, goes at index 3, though a's stalled one stands at 5. With one
    // stalled answer each for b, c and d, the tie falls to the lowest, 700 at index 5, and a's -60
    // is not weighed at all.
    const Case cases[] = {
        {"the group with most, though another stands lower",
         {{true, keeping, 10, a}, {true, keeping, 20, a}, {true, keeping, 1, b}},
         0},
        {"a tie between groups: the group whose lowest stands lowest",
         {{true, keeping, 5, a},
          {true, keeping, 3, b},
          {true, keeping, 7, a},
          {true, keeping, 9, b}},
         1},
        {"one answer from each host: the lowest of all",
         {{true, keeping, 4, a}, {true, keeping, 2, b}, {true, keeping, 3, c}},
         1},
        {"closed entries neither count nor go",
         {{false, stalled, 1, a},
          {false, stalled, 2, a},
          {true, keeping, 7, a},
          {true, keeping, 6, b}},
         3},
        {"link-local hosts of one /64 count apart",
         {{true, keeping, 3, l1}, {true, keeping, 5, l1}, {true, keeping, 1, l2}},
         0},
        {"nothing open", {{false, keeping, 1, a}}, -1},
        {"stalled answers over many groups go before the one group that keeps reading",
         {{true, keeping, -50, a},
          {true, keeping, -40, a},
          {true, keeping, -60, a},
          {true, stalled, 900, b},
          {true, stalled, 800, c},
          {true, stalled, 700, d}},
         5},
        {"a behind but moving answer goes before ahead ones, though it stands highest",
         {{true, keeping, 1, a},
          {true, behind, 500, b},
          {true, keeping, 2, c},
          {true, behind, 400, d}},
         3},
        {"one behind answer beside one group of ahead ones",
         {{true, keeping, 1, a},
          {true, keeping, 2, a},
          {true, behind, 9, b},
          {true, keeping, 3, a}},
         2},
        {"stalled before behind, whatever the groups",
         {{true, behind, 1, a}, {true, behind, 2, a}, {true, stalled, 9, b}},
         2},
        {"the group holding the most of the tier, not of all",
         {{true, keeping, 1, a},
          {true, keeping, 2, a},
          {true, stalled, 5, a},
          {true, stalled, 7, b},
          {true, stalled, 8, b}},
         3},
    };
    for (const Case& test : cases) {
        std::vector<Answer> answers = test.answers;
        // Pace and standing reach the choice through these two functions, while the open flag and
        // the group are read from the entry's own fields, whose names therefore have to stay.
        const auto victim = libcommon_impl::writing_victim(
            answers, [](const Answer& answer) { return answer.pace; },
            [](const Answer& answer) { return answer.standing; });
        EXPECT_EQ(index_of(answers, victim), test.victim) << test.comment;
    }
}

}  // namespace
