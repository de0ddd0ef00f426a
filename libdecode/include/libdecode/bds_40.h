// Reads selected altitudes, pressure setting and autopilot modes out of register 4,0.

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

    virtual std::uint16_t get_mcp_altitude() const { return m_mcp_altitude.value_or(0); }  // ft
    virtual std::uint16_t get_fms_altitude() const { return m_fms_altitude.value_or(0); }  // ft
    virtual float get_barometric_pressure_setting() const {                                // mb
        return m_barometric_pressure_setting.value_or(0.0F);
    }
    virtual std::uint8_t get_autopilot_flags() const;

    bool has_mcp_altitude() const { return m_mcp_altitude.has_value(); }
    bool has_fms_altitude() const { return m_fms_altitude.has_value(); }
    bool has_barometric_pressure_setting() const {
        return m_barometric_pressure_setting.has_value();
    }
    bool has_autopilot_flags() const { return has_mcp_fcu_mode() || has_target_altitude_source(); }
    bool has_mcp_fcu_mode() const { return m_mode_flags.has_value(); }
    bool has_target_altitude_source() const { return m_target_altitude_source.has_value(); }
    bool is_autopilot_vnav_mode() const { return (m_mode_flags.value_or(0) & kVnavFlag) != 0; }
    bool is_autopilot_alt_hold_mode() const {
        return (m_mode_flags.value_or(0) & kAltitudeHoldFlag) != 0;
    }
    bool is_autopilot_approach_mode() const {
        return (m_mode_flags.value_or(0) & kApproachFlag) != 0;
    }
    TargetAltitudeSource get_target_altitude_source() const {
        return m_target_altitude_source.value_or(TargetAltitudeSource::unknown);
    }

private:
    std::optional<std::uint16_t> m_mcp_altitude;
    std::optional<std::uint16_t> m_fms_altitude;
    std::optional<float> m_barometric_pressure_setting;
    std::optional<std::uint8_t> m_mode_flags;  // bits 0-2 of get_autopilot_flags()
    std::optional<TargetAltitudeSource> m_target_altitude_source;
};

}  // namespace kivo::libdecode
