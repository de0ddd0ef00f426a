// Reads hazards, temperature and pressure out of meteorological hazard reports (4,5).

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

    virtual float get_static_air_temperature() const { return m_static_air_temperature; }  // C
    virtual std::uint16_t get_average_static_pressure() const {                            // hPa
        return m_average_static_pressure;
    }
    virtual std::uint16_t get_radio_height() const { return m_radio_height; }  // ft
    // Hazard levels 0 (nil) to 3 (severe).
    virtual std::uint8_t get_turbulence_hazard() const { return m_turbulence; }
    virtual std::uint8_t get_wind_shear_hazard() const { return m_wind_shear; }
    virtual std::uint8_t get_microburst_hazard() const { return m_microburst; }
    virtual std::uint8_t get_icing_hazard() const { return m_icing; }
    virtual std::uint8_t get_wake_vortex_hazard() const { return m_wake_vortex; }

    // Whether a static pressure (hPa) is within 150 hPa of the standard atmosphere's at a
    // pressure altitude (ft).
    static bool validatePressure(float pressure, int altitude);

private:
    float m_static_air_temperature = 0.0F;
    std::uint16_t m_average_static_pressure = 0;
    std::uint16_t m_radio_height = 0;
    std::uint8_t m_turbulence = 0;
    std::uint8_t m_wind_shear = 0;
    std::uint8_t m_microburst = 0;
    std::uint8_t m_icing = 0;
    std::uint8_t m_wake_vortex = 0;
};

}  // namespace kivo::libdecode
