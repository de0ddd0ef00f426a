// Recognises common-usage capability replies (register 1,7).

#pragma once

// The Comm-B register 1,7 decoder.

#include <cstdint>

#include "libdecode/bds_interface.h"

namespace kivo::libdecode {

// Register 1,7, common-usage capability report. Keeps no values.
class BDS17 final : public BDSRegister<BDSType::BDS17> {
public:
    bool try_decode(std::uint64_t mb, const BDSAircraftDataProvider& aircraft) override;
    void clear() override {}
};

}  // namespace kivo::libdecode
