// The test a data link capability reply (register 1,0) has to pass.

#include "libdecode/bds_10.h"

#include "bds_bits.h"

namespace kivo::libdecode {

bool BDS10::try_decode(std::uint64_t mb, const BDSAircraftDataProvider& /*aircraft*/) {
    const bds_detail::MbBits bits(mb);
    return bits.field(1, 8) == 0x10 && bits.empty(10, 16);
}

}  // namespace kivo::libdecode
