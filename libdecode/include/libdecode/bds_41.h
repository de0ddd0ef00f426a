// Reads the next waypoint's name out of register 4,1 replies.

#pragma once

// The Comm-B register 4,1 decoder.

#include <cstdint>
#include <string>

#include "libdecode/bds_interface.h"

namespace kivo::libdecode {

// Register 4,1, next waypoint identifier.
class BDS41 final : public BDSRegister<BDSType::BDS41> {
public:
    bool try_decode(std::uint64_t mb, const BDSAircraftDataProvider& aircraft) override;
    void clear() override { m_next_waypoint_name.clear(); }

    virtual const std::string& get_next_waypoint_name() const { return m_next_waypoint_name; }

    void decode_waypoint_name(std::uint64_t mb);

private:
    std::string m_next_waypoint_name;
};

}  // namespace kivo::libdecode
