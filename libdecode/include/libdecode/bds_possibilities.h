// Holds the register decoders a guesser tries, in the order it tries them.

#pragma once

// The candidate register decoders a guesser tries.

#include <memory>
#include <vector>

#include "libdecode/bds_interface.h"

namespace kivo::libdecode {

// The candidate register decoders a guesser tries on every reply, created once, in the order
// they are tried: 1,0, 1,7, 1,C, 2,0, 2,1, 2,5, 3,0, 4,0, 4,3, 4,4, 4,5, 5,0, 6,0.
// 4,1 and 4,8 are never candidates.
class BDSPossibilitiesFactory {
public:
    BDSPossibilitiesFactory();
    virtual ~BDSPossibilitiesFactory() = default;

    virtual const std::vector<std::shared_ptr<BDSInterface>>& get_possibilities() const {
        return m_possibilities;
    }

private:
    std::vector<std::shared_ptr<BDSInterface>> m_possibilities;
};

}  // namespace kivo::libdecode
