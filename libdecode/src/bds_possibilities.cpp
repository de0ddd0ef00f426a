// Creates the candidate register decoders once, in the order they are tried.

#include "libdecode/bds_possibilities.h"

#include "libdecode/bds_10.h"
#include "libdecode/bds_17.h"
#include "libdecode/bds_1c.h"
#include "libdecode/bds_20.h"
#include "libdecode/bds_21.h"
#include "libdecode/bds_25.h"
#include "libdecode/bds_30.h"
#include "libdecode/bds_40.h"
#include "libdecode/bds_43.h"
#include "libdecode/bds_44.h"
#include "libdecode/bds_45.h"
#include "libdecode/bds_50.h"
#include "libdecode/bds_60.h"

namespace kivo::libdecode {

// The order does not pick a winner, because guess_BDS accepts a reply only when a single decoder
// matches. It sets the order in which a mix is listed. A decoder added here competes with all the
// others: if it accepts too much, former hits turn into mixes and are lost.
BDSPossibilitiesFactory::BDSPossibilitiesFactory()
    : m_possibilities{
          std::make_shared<BDS10>(), std::make_shared<BDS17>(), std::make_shared<BDS1C>(),
          std::make_shared<BDS20>(), std::make_shared<BDS21>(), std::make_shared<BDS25>(),
          std::make_shared<BDS30>(), std::make_shared<BDS40>(), std::make_shared<BDS43>(),
          std::make_shared<BDS44>(), std::make_shared<BDS45>(), std::make_shared<BDS50>(),
          std::make_shared<BDS60>(),
      } {}

}  // namespace kivo::libdecode
