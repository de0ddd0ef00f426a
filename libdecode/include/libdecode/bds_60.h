// Reads heading, airspeeds, Mach and vertical rates out of register 6,0 reports.

#pragma once

// The Comm-B register 6,0 decoder.

#include <cstdint>
#include <optional>

#include "libdecode/bds_interface.h"

namespace kivo::libdecode {

// Register 6,0, heading and speed report.
class BDS60 final : public BDSRegister<BDSType::BDS60> {
public:
    // In `mb` the first transmitted bit of a field is its lowest bit, so a plain shift and mask
    // yields a multi-bit number mirrored: MB bit 1 is `mb & 1`.
    bool try_decode(std::uint64_t mb, const BDSAircraftDataProvider& aircraft) override;
    // The object is reused from reply to reply, so a field left set here would make its has_
    // method vouch for an earlier reply's value.
    void clear() override;

    virtual std::uint16_t get_ias() const { return m_ias.value_or(0); }  // kt
    virtual float get_mach() const { return m_mach.value_or(0.0F); }
    // 0 stands both for level flight and for no value; only has_baro_vertical_rate() tells them
    // apart.
    virtual std::int16_t get_baro_vertical_rate() const {  // ft/min
        return m_baro_vertical_rate.value_or(0);
    }
    virtual std::int16_t get_inertial_vertical_rate() const {  // ft/min
        return m_inertial_vertical_rate.value_or(0);
    }
    // An absent heading reads as 0, the same as north, so ask has_magnetic_heading() first.
    virtual float get_magnetic_heading() const {  // degrees, 0 to 360
        return m_magnetic_heading.value_or(0.0F);
    }
    virtual bool has_magnetic_heading() const { return m_magnetic_heading.has_value(); }
    virtual bool has_ias() const { return m_ias.has_value(); }
    virtual bool has_mach() const { return m_mach.has_value(); }
    virtual bool has_baro_vertical_rate() const { return m_baro_vertical_rate.has_value(); }
    virtual bool has_inertial_vertical_rate() const { return m_inertial_vertical_rate.has_value(); }

private:
    std::optional<float> m_magnetic_heading;
    std::optional<std::uint16_t> m_ias;
    std::optional<float> m_mach;
    std::optional<std::int16_t> m_baro_vertical_rate;
    std::optional<std::int16_t> m_inertial_vertical_rate;
};

}  // namespace kivo::libdecode
