// Tests and reads meteorological hazard reports (register 4,5).

#include "libdecode/bds_45.h"

#include <cmath>

#include "bds_bits.h"

namespace kivo::libdecode {
namespace {

using bds_detail::GovernedField;

constexpr GovernedField kFields[] = {
    {16, 18, 26},  // static air temperature (sign MB 17)
    {27, 28, 38},  // average static pressure
    {39, 40, 51},  // radio height
    {1, 2, 3},     // turbulence
    {4, 5, 6},     // wind shear
    {7, 8, 9},     // microburst
    {10, 11, 12},  // icing
    {13, 14, 15},  // wake vortex
};

constexpr std::int64_t kHighestLowAltitude = 8000;  // ft: above it the bounds tighten with altitude
constexpr std::uint16_t kHighestRadioHeight = 4000;  // ft
constexpr std::uint16_t kLowestPressure = 100;       // hPa
constexpr std::uint16_t kHighestPressure = 1120;     // hPa
constexpr double kMostPressureDeviation = 150.0;     // hPa

struct TemperatureBounds {
    std::int64_t lowest;
    std::int64_t highest;
};

// Plausible static air temperatures (C) at a pressure altitude (ft).
constexpr TemperatureBounds temperature_bounds(std::int64_t altitude) {
    if (altitude <= kHighestLowAltitude) {
        return {-30, 40};
    }
    // Integer arithmetic lowers the ceiling by 12 C per 10000 ft: at 30000 ft it is 40 - 36 = 4 C.
    // The floor drops to -60 C in one step just above 8000 ft.
    return {-60, 40 - (12 * altitude) / 10000};
}

// Gives 0 to 3 from the two bits after the status bit; a clear status also gives 0, so callers
// cannot tell it from a reported 0.
constexpr std::uint8_t hazard(const bds_detail::MbBits& bits, unsigned status) {
    return bits.bit(status) ? static_cast<std::uint8_t>(bits.field(status + 1, status + 2)) : 0;
}

}  // namespace

bool BDS45::validatePressure(float pressure, int altitude) {
    const float exponent = -(static_cast<float>(altitude) * 0.3048F) * 0.28404373F / 2395.8145F;
    const double standard = 101325.0 * std::exp(static_cast<double>(exponent)) * 0.01;
    return std::fabs(static_cast<double>(pressure) - standard) <= kMostPressureDeviation;
}

bool BDS45::try_decode(std::uint64_t mb, const BDSAircraftDataProvider& aircraft) {
    const bds_detail::MbBits bits(mb);
    const int altitude = aircraft.get_pressure_altitude();
    // The temperature bounds depend on the altitude, so 0 refuses the reply at once. Temperature
    // or pressure must be reported; hazards alone are not enough.
    if (altitude == 0 || (!bits.bit(16) && !bits.bit(27))) {
        return false;
    }
    // A reported microburst is far rarer than these bits being another register's.
    if (bits.bit(7)) {
        return false;
    }
    if (!bds_detail::fields_follow_status(bits, kFields) || !bits.empty(52, 56)) {
        return false;
    }
    m_static_air_temperature = static_cast<float>(bits.signed_field(17, 18, 26)) * 0.25F;
    const TemperatureBounds bounds = temperature_bounds(altitude);
    if (m_static_air_temperature < static_cast<float>(bounds.lowest) ||
        m_static_air_temperature > static_cast<float>(bounds.highest)) {
        return false;
    }
    // Steps of 16 ft: raw 250 gives 4000 ft and is the largest value accepted.
    m_radio_height = static_cast<std::uint16_t>(bits.field(40, 51) * 16);
    if (m_radio_height > kHighestRadioHeight) {
        return false;
    }
    m_average_static_pressure = static_cast<std::uint16_t>(bits.field(28, 38));
    if (bits.bit(27)) {
        if (m_average_static_pressure < kLowestPressure ||
            m_average_static_pressure > kHighestPressure) {
            return false;
        }
        if (aircraft.has_pressure_altitude() &&
            !validatePressure(m_average_static_pressure, altitude)) {
            return false;
        }
    }
    // Hazards are stored only after the tests above have passed, whereas temperature, radio height
    // and pressure may already be set when a reply is refused.
    m_turbulence = hazard(bits, 1);
    m_wind_shear = hazard(bits, 4);
    m_microburst = hazard(bits, 7);
    m_icing = hazard(bits, 10);
    m_wake_vortex = hazard(bits, 13);
    return true;
}

void BDS45::clear() {
    m_static_air_temperature = 0.0F;
    m_average_static_pressure = 0;
    m_radio_height = 0;
    m_turbulence = 0;
    m_wind_shear = 0;
    m_microburst = 0;
    m_icing = 0;
    m_wake_vortex = 0;
}

}  // namespace kivo::libdecode
