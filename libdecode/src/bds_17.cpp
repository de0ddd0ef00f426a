// The test a common-usage capability reply (register 1,7) has to pass.

#include "libdecode/bds_17.h"

#include "bds_bits.h"

namespace kivo::libdecode {

bool BDS17::try_decode(std::uint64_t mb, const BDSAircraftDataProvider& aircraft) {
    const bds_detail::MbBits bits(mb);
    // An aircraft with a known position has reported the position registers; a report that
    // claims all of MB 1-5 again is more likely another register.
    constexpr std::uint64_t kAllOfFirstFive = 0x1F;
    if (aircraft.has_position() && bits.field(1, 5) == kAllOfFirstFive) {
        return false;
    }
    return bits.empty(25, 28) && bits.empty(30, 56) && bits.bit(7);
}

}  // namespace kivo::libdecode
