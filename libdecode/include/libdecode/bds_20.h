// Reads the callsign out of aircraft identification replies (register 2,0).

#pragma once

// The Comm-B register 2,0 decoder.

#include <cstdint>
#include <string>

#include "libdecode/bds_interface.h"

namespace kivo::libdecode {

// Register 2,0, aircraft identification.
class BDS20 final : public BDSRegister<BDSType::BDS20> {
public:
    bool try_decode(std::uint64_t mb, const BDSAircraftDataProvider& aircraft) override;
    void clear() override { m_callsign.clear(); }

    // Spaces removed, also inside; empty for a callsign of spaces.
    virtual const std::string& get_callsign() const { return m_callsign; }

    void decode_callsign(std::uint64_t mb);

private:
    std::string m_callsign;
};

}  // namespace kivo::libdecode
