// Reads roll, track, speeds and track rate out of track and turn reports (5,0).

#pragma once

// The Comm-B register 5,0 decoder.

#include <cstdint>
#include <optional>

#include "libdecode/bds_interface.h"

namespace kivo::libdecode {

// Register 5,0, track and turn report.
class BDS50 final : public BDSRegister<BDSType::BDS50> {
public:
    bool try_decode(std::uint64_t mb, const BDSAircraftDataProvider& aircraft) override;
    void clear() override;

    virtual float get_roll() const { return m_roll.value_or(0.0F); }  // degrees, right wing down +
    virtual std::uint16_t get_ground_speed() const { return m_ground_speed.value_or(0); }  // kt
    virtual std::uint16_t get_tas() const { return m_tas.value_or(0); }                    // kt
    virtual float get_true_track_angle() const {  // degrees, 0 to 360
        return m_true_track_angle.value_or(0.0F);
    }
    virtual float get_track_angle_rate() const {  // degrees per second
        return m_track_angle_rate.value_or(0.0F);
    }
    virtual bool has_roll() const { return m_roll.has_value(); }
    virtual bool has_ground_speed() const { return m_ground_speed.has_value(); }
    virtual bool has_tas() const { return m_tas.has_value(); }
    virtual bool has_true_track_angle() const { return m_true_track_angle.has_value(); }
    virtual bool has_track_angle_rate() const { return m_track_angle_rate.has_value(); }

private:
    std::optional<float> m_roll;
    std::optional<float> m_true_track_angle;
    std::optional<std::uint16_t> m_ground_speed;
    std::optional<float> m_track_angle_rate;
    std::optional<std::uint16_t> m_tas;
};

}  // namespace kivo::libdecode
