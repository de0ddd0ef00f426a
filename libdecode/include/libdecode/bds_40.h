#pragma once

// The Comm-B register 4,0 decoder.

#include <cstdint>
#include <optional>

#include "libdecode/bds_interface.h"

namespace kivo::libdecode {

// Where the aircraft's target altitude comes from (register 4,0, MB 55-56).
enum class TargetAltitudeSource : std::uint8_t {
    unknown = 0,
    aircraft_altitude = 1,
    mcp_fcu_selected_altitude = 2,
    fms_selected_altitude = 3,
};

// Register 4,0, selected vertical intention.
class BDS40 final : public BDSRegister<BDSType::BDS40> {
public:
    // The byte of get_autopilot_flags(). Its order is this register's own: the aircraft
    // record's autopilot mode byte holds approach and altitude hold the other way round.
    static constexpr std::uint8_t kVnavFlag = 0x01;
    static constexpr std::uint8_t kAltitudeHoldFlag = 0x02;
    static constexpr std::uint8_t kApproachFlag = 0x04;
    static constexpr unsigned kTargetSourceShift = 3;  // bits 3-4

    bool try_decode(std::uint64_t mb, const BDSAircraftDataProvider& aircraft) override;
    void clear() override;

    virtual std::uint16_t get_mcp_altitude() const { return mcp_altitude_.value_or(0); }  // ft
    virtual std::uint16_t get_fms_altitude() const { return fms_altitude_.value_or(0); }  // ft
    virtual float get_barometric_pressure_setting() const {                               // mb
        return barometric_pressure_setting_.value_or(0.0F);
    }
    virtual std::uint8_t get_autopilot_flags() const;

    bool has_mcp_altitude() const { return mcp_altitude_.has_value(); }
    bool has_fms_altitude() const { return fms_altitude_.has_value(); }
    bool has_barometric_pressure_setting() const {
        return barometric_pressure_setting_.has_value();
    }
    bool has_autopilot_flags() const { return has_mcp_fcu_mode() || has_target_altitude_source(); }
    bool has_mcp_fcu_mode() const { return mode_flags_.has_value(); }
    bool has_target_altitude_source() const { return target_altitude_source_.has_value(); }
    bool is_autopilot_vnav_mode() const { return (mode_flags_.value_or(0) & kVnavFlag) != 0; }
    bool is_autopilot_alt_hold_mode() const {
        return (mode_flags_.value_or(0) & kAltitudeHoldFlag) != 0;
    }
    bool is_autopilot_approach_mode() const {
        return (mode_flags_.value_or(0) & kApproachFlag) != 0;
    }
    TargetAltitudeSource get_target_altitude_source() const {
        return target_altitude_source_.value_or(TargetAltitudeSource::unknown);
    }

private:
    std::optional<std::uint16_t> mcp_altitude_;
    std::optional<std::uint16_t> fms_altitude_;
    std::optional<float> barometric_pressure_setting_;
    std::optional<std::uint8_t> mode_flags_;  // bits 0-2 of get_autopilot_flags()
    std::optional<TargetAltitudeSource> target_altitude_source_;
};

}  // namespace kivo::libdecode
