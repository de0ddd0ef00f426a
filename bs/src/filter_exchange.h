// The legacy feed's filter exchange: which aircraft the service asks to be held back.

#pragma once

#include <cstddef>
#include <cstdint>

#include <libcommon/packet.h>

#include "bs/bs_context.h"

namespace bs::detail {

inline constexpr std::uint8_t kFilterPacketType = 41;
// Words of one filter request: 1300 bytes.
inline constexpr std::size_t kMaxFilterWords = 325;
// How long an address of a filter reply stays held back.
inline constexpr std::int64_t kIgnoreSeconds = 90;

// The request that reports the held-back aircraft (entries with hits, up to 325), each as its
// address OR (has-position << 24), least significant byte first.
sPacket make_filter_request(const BSContext::IgnoreList& ignored, std::uint8_t sub_id);

// A reply replaces the list by its addresses, each held back until now + 90 s. Returns how many
// the reply named.
std::size_t apply_filter_reply(const sPacket& reply, BSContext::IgnoreList& ignored,
                               std::int64_t now);

// Drops the entries whose time lies before now.
void purge_expired(BSContext::IgnoreList& ignored, std::int64_t now);

}  // namespace bs::detail
