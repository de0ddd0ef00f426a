// Reads wind, temperature and pressure out of meteorological routine reports (4,4).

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

    virtual std::uint16_t get_wind_speed() const { return m_wind_speed; }          // kt
    virtual std::uint16_t get_wind_direction() const { return m_wind_direction; }  // degrees
    virtual float get_static_air_temperature() const { return m_static_air_temperature; }  // C
    virtual bool has_wind_information() const { return m_has_wind_information; }
    virtual bool has_static_air_temperature() const { return m_has_static_air_temperature; }
    virtual std::uint8_t get_fom_source() const { return m_fom_source; }
    virtual std::uint16_t get_average_static_pressure() const {  // hPa
        return m_average_static_pressure;
    }

    // Whether a wind speed (kt) is plausible at a pressure altitude (ft).
    static bool validateWindspeed(int speed, int altitude);

private:
    std::uint8_t m_fom_source = 0;
    std::uint16_t m_wind_speed = 0;
    std::uint16_t m_wind_direction = 0;
    float m_static_air_temperature = 0.0F;
    std::uint16_t m_average_static_pressure = 0;
    bool m_has_wind_information = false;
    bool m_has_static_air_temperature = false;
};

}  // namespace kivo::libdecode
