// The test a register 1,C reply has to pass.

#include "libdecode/bds_1c.h"

#include "bds_bits.h"

namespace kivo::libdecode {

bool BDS1C::try_decode(std::uint64_t mb, const BDSAircraftDataProvider& /*aircraft*/) {
    const bds_detail::MbBits bits(mb);
    return bits.empty(1, 25) && bits.empty(42, 56);
}

}  // namespace kivo::libdecode
