#pragma once

// The Comm-B register 4,4 decoder.

#include <cstdint>

#include "libdecode/bds_interface.h"

namespace kivo::libdecode {

// Register 4,4, meteorological routine report.
class BDS44 final : public BDSRegister<BDSType::BDS44> {
public:
    bool try_decode(std::uint64_t mb, const BDSAircraftDataProvider& aircraft) override;
    void clear() override;

    virtual std::uint16_t get_wind_speed() const { return wind_speed_; }                  // kt
    virtual std::uint16_t get_wind_direction() const { return wind_direction_; }          // degrees
    virtual float get_static_air_temperature() const { return static_air_temperature_; }  // C
    virtual bool has_wind_information() const { return has_wind_information_; }
    virtual bool has_static_air_temperature() const { return has_static_air_temperature_; }
    virtual std::uint8_t get_fom_source() const { return fom_source_; }
    virtual std::uint16_t get_average_static_pressure() const {  // hPa
        return average_static_pressure_;
    }

    // Whether a wind speed (kt) is plausible at a pressure altitude (ft).
    static bool validateWindspeed(int speed, int altitude);

private:
    std::uint8_t fom_source_ = 0;
    std::uint16_t wind_speed_ = 0;
    std::uint16_t wind_direction_ = 0;
    float static_air_temperature_ = 0.0F;
    std::uint16_t average_static_pressure_ = 0;
    bool has_wind_information_ = false;
    bool has_static_air_temperature_ = false;
};

}  // namespace kivo::libdecode
