// The aircraft identification register (2,0): its test and its callsign.

#include "libdecode/bds_20.h"

#include "bds_bits.h"

namespace kivo::libdecode {

// The register number 2,0 must fill MB 1-8 before any text is read; an invalid character refuses
// the reply but leaves m_callsign rewritten.
bool BDS20::try_decode(std::uint64_t mb, const BDSAircraftDataProvider& /*aircraft*/) {
    const bds_detail::MbBits bits(mb);
    if (bits.field(1, 4) != 2 || bits.field(5, 8) != 0) {
        return false;
    }
    decode_callsign(mb);
    return !bds_detail::has_invalid_char(m_callsign);
}

// Eight six-bit characters fill MB 9-56; blanks are dropped, so the result can be shorter.
void BDS20::decode_callsign(std::uint64_t mb) {
    m_callsign.clear();
    bds_detail::append_chars(bds_detail::MbBits(mb), 9, 8, bds_detail::CharSet::identification,
                             m_callsign);
}

}  // namespace kivo::libdecode
