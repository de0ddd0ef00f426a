// Recognises next waypoint information replies (register 4,3).

#pragma once

// The Comm-B register 4,3 decoder.

#include <cstdint>
#include <optional>

#include "libdecode/bds_interface.h"

namespace kivo::libdecode {

// Register 4,3, next waypoint information. Its values only decide whether a reply is this
// register, so it has no accessors.
class BDS43 final : public BDSRegister<BDSType::BDS43> {
public:
    bool try_decode(std::uint64_t mb, const BDSAircraftDataProvider& aircraft) override;
    // Forgets the previous attempt too: one decoder serves every aircraft, so a value left
    // over would let another aircraft's reply decide this one.
    void clear() override;

private:
    std::optional<float> m_bearing;            // degrees
    std::optional<std::int32_t> m_time_to_go;  // s
    std::optional<float> m_distance_to_go;     // NM
};

}  // namespace kivo::libdecode
