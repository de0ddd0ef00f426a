// The legacy feed's filter exchange: the aircraft held back and the service's replies.

#include "filter_exchange.h"

#include <iterator>

namespace bs::detail {

// Reports held-back aircraft to the service and applies its replies, which rewrite the shared
// ignore list. Entries without hits are left out of a request, and a reply starts each entry at
// zero hits, so a request covers what was held back since the last reply.
sPacket make_filter_request(const BSContext::IgnoreList& ignored, std::uint8_t sub_id) {
    sPacket request;
    request.setType(kFilterPacketType);
    request.setId(sub_id);
    std::size_t words = 0;
    for (const auto& [address, entry] : ignored) {
        if (words == kMaxFilterWords) {
            break;
        }
        if (entry.hits == 0) {
            continue;
        }
        const std::uint32_t position_bit = entry.has_position ? 1u << 24 : 0u;
        request.writeU32(4 * words, address | position_bit);
        ++words;
    }
    request.setLength(static_cast<std::uint16_t>(4 * words));
    return request;
}

std::size_t apply_filter_reply(const sPacket& reply, BSContext::IgnoreList& ignored,
                               std::int64_t now) {
    ignored.clear();
    // A trailing part word is dropped: a body of 10 bytes gives 2 addresses.
    const std::size_t words = reply.body().size() / 4;
    for (std::size_t i = 0; i < words; ++i) {
        ignored[*reply.readU32(4 * i)] = BSContext::sIgnoredAC{now + kIgnoreSeconds, 0, false};
    }
    return words;
}

// An entry whose time equals now stays in the list, though check_if_ac_ignored no longer honours
// it.
void purge_expired(BSContext::IgnoreList& ignored, std::int64_t now) {
    std::erase_if(ignored, [now](const auto& item) { return item.second.until < now; });
}

}  // namespace bs::detail
