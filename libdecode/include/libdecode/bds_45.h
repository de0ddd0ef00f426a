#pragma once

// The Comm-B register 4,5 decoder.

#include <cstdint>

#include "libdecode/bds_interface.h"

namespace kivo::libdecode {

// Register 4,5, meteorological hazard report.
class BDS45 final : public BDSRegister<BDSType::BDS45> {
public:
    bool try_decode(std::uint64_t mb, const BDSAircraftDataProvider& aircraft) override;
    void clear() override;

    virtual float get_static_air_temperature() const { return static_air_temperature_; }  // C
    virtual std::uint16_t get_average_static_pressure() const {                           // hPa
        return average_static_pressure_;
    }
    virtual std::uint16_t get_radio_height() const { return radio_height_; }  // ft
    // Hazard levels 0 (nil) to 3 (severe).
    virtual std::uint8_t get_turbulence_hazard() const { return turbulence_; }
    virtual std::uint8_t get_wind_shear_hazard() const { return wind_shear_; }
    virtual std::uint8_t get_microburst_hazard() const { return microburst_; }
    virtual std::uint8_t get_icing_hazard() const { return icing_; }
    virtual std::uint8_t get_wake_vortex_hazard() const { return wake_vortex_; }

    // Whether a static pressure (hPa) is within 150 hPa of the standard atmosphere's at a
    // pressure altitude (ft).
    static bool validatePressure(float pressure, int altitude);

private:
    float static_air_temperature_ = 0.0F;
    std::uint16_t average_static_pressure_ = 0;
    std::uint16_t radio_height_ = 0;
    std::uint8_t turbulence_ = 0;
    std::uint8_t wind_shear_ = 0;
    std::uint8_t microburst_ = 0;
    std::uint8_t icing_ = 0;
    std::uint8_t wake_vortex_ = 0;
};

}  // namespace kivo::libdecode
