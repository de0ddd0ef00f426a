// Recognises register 1,C replies so they are not taken for another register.

#pragma once

// The Comm-B register 1,C decoder.

#include <cstdint>

#include "libdecode/bds_interface.h"

namespace kivo::libdecode {

// Register 1,C. Keeps no values.
class BDS1C final : public BDSRegister<BDSType::BDS1C> {
public:
    bool try_decode(std::uint64_t mb, const BDSAircraftDataProvider& aircraft) override;
    void clear() override {}
};

}  // namespace kivo::libdecode
