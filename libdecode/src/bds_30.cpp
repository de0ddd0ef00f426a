// Register 3,0, which no reply is ever taken for.

#include "libdecode/bds_30.h"

namespace kivo::libdecode {

bool BDS30::try_decode(std::uint64_t /*mb*/, const BDSAircraftDataProvider& /*aircraft*/) {
    return false;
}

}  // namespace kivo::libdecode
