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
    void clear() override { next_waypoint_name_.clear(); }

    virtual const std::string& get_next_waypoint_name() const { return next_waypoint_name_; }

    void decode_waypoint_name(std::uint64_t mb);

private:
    std::string next_waypoint_name_;
};

}  // namespace kivo::libdecode
