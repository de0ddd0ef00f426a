// The aircraft type register (2,5): never accepted, its model text still readable.

#include "libdecode/bds_25.h"

#include "bds_bits.h"

namespace kivo::libdecode {

bool BDS25::try_decode(std::uint64_t /*mb*/, const BDSAircraftDataProvider& /*aircraft*/) {
    return false;
}

void BDS25::decode_model(std::uint64_t mb) {
    m_model.clear();
    bds_detail::append_chars(bds_detail::MbBits(mb), 16, 4, bds_detail::CharSet::identification,
                             m_model);
}

}  // namespace kivo::libdecode
