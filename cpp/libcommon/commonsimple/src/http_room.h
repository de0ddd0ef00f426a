// Which connection without a complete request head the embedded HTTP server closes for room.

#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace libcommon_impl {

// The connections of one IPv4 address, of one IPv6 address inside fe80::/9, or of one other IPv6
// /64 (where one host holds many addresses), count together; an IPv4-mapped address counts as its
// IPv4 one.
using PeerGroup = std::array<std::uint8_t, 16>;
PeerGroup peer_group(const sockaddr_storage& peer);

// Among the open entries (`connection`) without a complete head (`complete`, `since`, `group`):
// the longest-waiting
// one of the group holding the most of them, so that a flood from one address closes its own
// first; among groups holding as many, the longest-waiting of theirs. `end` when there is none.
template <typename Entries>
auto room_victim(Entries& entries) {
    std::vector<std::pair<PeerGroup, std::size_t>> groups;  // group, index
    groups.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].connection && !entries[i].complete) {
            groups.emplace_back(entries[i].group, i);
        }
    }
    std::sort(groups.begin(), groups.end());
    auto victim = entries.end();
    std::size_t most = 0;
    for (std::size_t run = 0; run < groups.size();) {
        std::size_t end = run;
        auto oldest = entries.begin() + static_cast<std::ptrdiff_t>(groups[run].second);
        for (; end < groups.size() && groups[end].first == groups[run].first; ++end) {
            const auto it = entries.begin() + static_cast<std::ptrdiff_t>(groups[end].second);
            oldest = it->since < oldest->since ? it : oldest;
        }
        const std::size_t count = end - run;
        if (count > most || (count == most && oldest->since < victim->since)) {
            most = count;
            victim = oldest;
        }
        run = end;
    }
    return victim;
}

}  // namespace libcommon_impl
