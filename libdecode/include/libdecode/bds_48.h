// Recognises VHF channel reports (register 4,8) by their frequencies.

#pragma once

// The Comm-B register 4,8 decoder.

#include <cstdint>

#include "libdecode/bds_interface.h"

namespace kivo::libdecode {

// Register 4,8, VHF channel report. Keeps no values.
class BDS48 final : public BDSRegister<BDSType::BDS48> {
public:
    bool try_decode(std::uint64_t mb, const BDSAircraftDataProvider& aircraft) override;
    void clear() override {}

    // One 18-bit channel field (bit 17 its first MB bit) as a frequency in kHz, 0 for none.
    virtual std::uint32_t decode_frequency(std::uint64_t channel) const;
};

}  // namespace kivo::libdecode
