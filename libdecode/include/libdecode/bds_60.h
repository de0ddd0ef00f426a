#pragma once

// The Comm-B register 6,0 decoder.

#include <cstdint>
#include <optional>

#include "libdecode/bds_interface.h"

namespace kivo::libdecode {

// Register 6,0, heading and speed report.
class BDS60 final : public BDSRegister<BDSType::BDS60> {
public:
    bool try_decode(std::uint64_t mb, const BDSAircraftDataProvider& aircraft) override;
    void clear() override;

    virtual std::uint16_t get_ias() const { return ias_.value_or(0); }  // kt
    virtual float get_mach() const { return mach_.value_or(0.0F); }
    virtual std::int16_t get_baro_vertical_rate() const {  // ft/min
        return baro_vertical_rate_.value_or(0);
    }
    virtual std::int16_t get_inertial_vertical_rate() const {  // ft/min
        return inertial_vertical_rate_.value_or(0);
    }
    virtual float get_magnetic_heading() const {  // degrees, 0 to 360
        return magnetic_heading_.value_or(0.0F);
    }
    virtual bool has_magnetic_heading() const { return magnetic_heading_.has_value(); }
    virtual bool has_ias() const { return ias_.has_value(); }
    virtual bool has_mach() const { return mach_.has_value(); }
    virtual bool has_baro_vertical_rate() const { return baro_vertical_rate_.has_value(); }
    virtual bool has_inertial_vertical_rate() const { return inertial_vertical_rate_.has_value(); }

private:
    std::optional<float> magnetic_heading_;
    std::optional<std::uint16_t> ias_;
    std::optional<float> mach_;
    std::optional<std::int16_t> baro_vertical_rate_;
    std::optional<std::int16_t> inertial_vertical_rate_;
};

}  // namespace kivo::libdecode
