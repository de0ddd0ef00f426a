// Tests and reads next waypoint identifier replies (register 4,1).

#include "libdecode/bds_41.h"

#include "bds_bits.h"

namespace kivo::libdecode {
namespace {

// Shorter names are too likely to be another register's bits read as text.
constexpr std::size_t kShortestName = 4;

}  // namespace

bool BDS41::try_decode(std::uint64_t mb, const BDSAircraftDataProvider& /*aircraft*/) {
    const bds_detail::MbBits bits(mb);
    if (!bits.bit(1) || !bits.bit(56)) {
        return false;
    }
    decode_waypoint_name(mb);
    return m_next_waypoint_name.size() >= kShortestName &&
           !bds_detail::has_invalid_char(m_next_waypoint_name);
}

void BDS41::decode_waypoint_name(std::uint64_t mb) {
    m_next_waypoint_name.clear();
    bds_detail::append_chars(bds_detail::MbBits(mb), 2, 9, bds_detail::CharSet::identification,
                             m_next_waypoint_name);
}

}  // namespace kivo::libdecode
