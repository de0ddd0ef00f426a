#include "libdecode/bds_guesser.h"

#include <utility>

namespace kivo::libdecode {

BDSGuesser::BDSGuesser(std::shared_ptr<BDSPossibilitiesFactory> possibilities)
    : possibilities_(std::move(possibilities)) {}

std::shared_ptr<BDSGuesser> BDSGuesserFactory::create_bds_guesser() const {
    // No candidate registers exist yet.
    return std::make_shared<BDSGuesser>(nullptr);
}

}  // namespace kivo::libdecode
