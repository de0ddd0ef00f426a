// Recognises data link capability replies (register 1,0).

#pragma once

// The Comm-B register 1,0 decoder.

#include <cstdint>

#include "libdecode/bds_interface.h"

namespace kivo::libdecode {

// Register 1,0, data link capability. Keeps no values.
class BDS10 final : public BDSRegister<BDSType::BDS10> {
public:
    bool try_decode(std::uint64_t mb, const BDSAircraftDataProvider& aircraft) override;
    void clear() override {}
};

}  // namespace kivo::libdecode
