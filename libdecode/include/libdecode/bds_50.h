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

    virtual float get_roll() const { return roll_.value_or(0.0F); }  // degrees, right wing down +
    virtual std::uint16_t get_ground_speed() const { return ground_speed_.value_or(0); }  // kt
    virtual std::uint16_t get_tas() const { return tas_.value_or(0); }                    // kt
    virtual float get_true_track_angle() const {  // degrees, 0 to 360
        return true_track_angle_.value_or(0.0F);
    }
    virtual float get_track_angle_rate() const {  // degrees per second
        return track_angle_rate_.value_or(0.0F);
    }
    virtual bool has_roll() const { return roll_.has_value(); }
    virtual bool has_ground_speed() const { return ground_speed_.has_value(); }
    virtual bool has_tas() const { return tas_.has_value(); }
    virtual bool has_true_track_angle() const { return true_track_angle_.has_value(); }
    virtual bool has_track_angle_rate() const { return track_angle_rate_.has_value(); }

private:
    std::optional<float> roll_;
    std::optional<float> true_track_angle_;
    std::optional<std::uint16_t> ground_speed_;
    std::optional<float> track_angle_rate_;
    std::optional<std::uint16_t> tas_;
};

}  // namespace kivo::libdecode
