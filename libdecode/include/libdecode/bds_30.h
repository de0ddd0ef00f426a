// Names register 3,0 among the candidates; it never accepts a reply.

#pragma once

// The Comm-B register 3,0 decoder.

#include <cstdint>

#include "libdecode/bds_interface.h"

namespace kivo::libdecode {

// Register 3,0. Never accepted; it exists so that a candidate list can name it.
class BDS30 final : public BDSRegister<BDSType::BDS30> {
public:
    bool try_decode(std::uint64_t mb, const BDSAircraftDataProvider& aircraft) override;
    void clear() override {}
};

}  // namespace kivo::libdecode
