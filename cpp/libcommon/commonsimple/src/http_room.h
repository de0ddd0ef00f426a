// Which connection the embedded HTTP server closes for room: a head not yet complete, or an
// answer being written.

#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "http_answer_pace.h"

namespace libcommon_impl {

// The connections of one IPv4 address, of one IPv6 address inside fe80::/9, or of one other IPv6
// /64 (where one host holds many addresses), count together; an IPv4-mapped address counts as its
// IPv4 one.
using PeerGroup = std::array<std::uint8_t, 16>;
PeerGroup peer_group(const sockaddr_storage& peer);

// Among the entries `counted` takes: the one `key` puts lowest of the group holding the most of
// them, so that one host's many lose their own first; among groups holding as many, the group
// whose lowest is lowest. `end` when there is none.
template <typename Entries, typename Counted, typename Key>
auto group_victim(Entries& entries, Counted counted, Key key) {
    std::vector<std::pair<PeerGroup, std::size_t>> groups;  // group, index
    groups.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (counted(entries[i])) {
            groups.emplace_back(entries[i].group, i);
        }
    }
    std::sort(groups.begin(), groups.end());
    auto victim = entries.end();
    std::size_t most = 0;
    for (std::size_t run = 0; run < groups.size();) {
        std::size_t end = run;
        auto lowest = entries.begin() + static_cast<std::ptrdiff_t>(groups[run].second);
        for (; end < groups.size() && groups[end].first == groups[run].first; ++end) {
            const auto it = entries.begin() + static_cast<std::ptrdiff_t>(groups[end].second);
            lowest = key(*it) < key(*lowest) ? it : lowest;
        }
        const std::size_t count = end - run;
        if (count > most || (count == most && key(*lowest) < key(*victim))) {
            most = count;
            victim = lowest;
        }
        run = end;
    }
    return victim;
}

// Among the open entries (`connection`) without a complete head (`complete`, `since`, `group`):
// the longest-waiting one of the group holding the most of them.
template <typename Entries>
auto room_victim(Entries& entries) {
    return group_victim(
        entries, [](const auto& entry) { return entry.connection && !entry.complete; },
        [](const auto& entry) { return entry.since; });
}

// Among the open answers being written (`connection`, `group`): the one to reset for room. From
// the first of stalled, behind and all answers (by `pace`, an AnswerPace) that holds any: the
// lowest by `standing` of the group holding the most of that tier. A host raises its own answers'
// standing at will by reading them fast, so standing alone would let it choose whom to reset; and
// it adds answers at will from many addresses, so its groups alone would let it reset the
// readers that keep up.
template <typename Entries, typename Pace, typename Standing>
auto writing_victim(Entries& entries, Pace pace, Standing standing) {
    for (const AnswerPace tier : {AnswerPace::stalled, AnswerPace::behind, AnswerPace::keeping}) {
        const auto victim = group_victim(
            entries,
            [&](const auto& entry) {
                return static_cast<bool>(entry.connection) && pace(entry) <= tier;
            },
            standing);
        if (victim != entries.end()) {
            return victim;
        }
    }
    return entries.end();
}

}  // namespace libcommon_impl
