// Tests and reads meteorological routine reports (register 4,4).

#include "libdecode/bds_44.h"

#include "bds_bits.h"
#include "libdecode/bds_45.h"

namespace kivo::libdecode {
namespace {

using bds_detail::GovernedField;

// The static air temperature (MB 24-34) has no status bit: 0 stands for none.
constexpr GovernedField kFields[] = {
    {5, 6, 14},    // wind speed
    {5, 15, 23},   // wind direction
    {35, 36, 46},  // average static pressure
    {47, 48, 49},  // turbulence
    {50, 51, 56},  // humidity
};

constexpr std::uint8_t kHighestFigureOfMerit = 4;
// Figures of merit that no wind report carries.
constexpr std::uint8_t kInvalidFigureOfMerit = 0;
constexpr std::uint8_t kReservedFigureOfMerit = 3;
// Decides only when no pressure altitude is known, since the altitude bands below allow 220 kt at
// most.
constexpr std::uint16_t kHighestWindSpeed = 230;  // kt
constexpr float kColdestTemperature = -75.0F;     // C, exclusive
constexpr float kWarmestTemperature = 80.0F;      // C, exclusive
constexpr std::uint16_t kLowestPressure = 100;    // hPa
constexpr std::uint16_t kHighestPressure = 1120;  // hPa

struct WindBand {
    int below_altitude;  // ft
    int below_speed;     // kt
};

// Must stay sorted by rising altitude, because validateWindspeed() takes the first band whose
// limit lies above the aircraft.
constexpr WindBand kWindBands[] = {
    {5000, 56},
    {10000, 81},
    {20000, 121},
    {30000, 201},
};
constexpr int kBelowSpeedAloft = 221;  // kt, from 30000 ft up

}  // namespace

// Both limits are exclusive: at 9999 ft up to 80 kt pass, at 10000 ft up to 120 kt do.
bool BDS44::validateWindspeed(int speed, int altitude) {
    for (const WindBand& band : kWindBands) {
        if (altitude < band.below_altitude) {
            return speed < band.below_speed;
        }
    }
    return speed < kBelowSpeedAloft;
}

// Wind, temperature and pressure are tested in turn and stored as they are read, so a refused
// reply can leave partial values. Turbulence and humidity take part only in the status checks and
// are not kept.
bool BDS44::try_decode(std::uint64_t mb, const BDSAircraftDataProvider& aircraft) {
    const bds_detail::MbBits bits(mb);
    if (!bds_detail::fields_follow_status(bits, kFields) ||
        !bds_detail::any_status_set(bits, kFields)) {
        return false;
    }
    m_fom_source = static_cast<std::uint8_t>(bits.field(1, 4));
    if (m_fom_source > kHighestFigureOfMerit) {
        return false;
    }
    if (!bits.empty(1, 5)) {
        // A wind report needs a figure of merit of 1, 2 or 4.
        if (m_fom_source == kInvalidFigureOfMerit || m_fom_source == kReservedFigureOfMerit) {
            return false;
        }
        m_has_wind_information = true;
        m_wind_speed = static_cast<std::uint16_t>(bits.field(6, 14));
        // Multiplying before dividing keeps the integer precision: raw 128 gives 90 degrees, and
        // the largest raw value, 511, gives 359.
        m_wind_direction = static_cast<std::uint16_t>(bits.field(15, 23) * 180 / 256);
        if (m_wind_speed > kHighestWindSpeed || m_wind_direction >= 360) {
            return false;
        }
        if (aircraft.has_pressure_altitude() &&
            !validateWindspeed(m_wind_speed, aircraft.get_pressure_altitude())) {
            return false;
        }
    }
    m_static_air_temperature = static_cast<float>(bits.signed_field(24, 25, 34)) * 0.25F;
    if (m_static_air_temperature != 0.0F) {
        if (!(m_static_air_temperature > kColdestTemperature &&
              m_static_air_temperature < kWarmestTemperature)) {
            return false;
        }
        // Raised only for a nonzero reading, so a measured 0.0 C counts as no temperature.
        m_has_static_air_temperature = true;
    }
    m_average_static_pressure = static_cast<std::uint16_t>(bits.field(36, 46));
    if (bits.bit(35)) {
        if (m_average_static_pressure < kLowestPressure ||
            m_average_static_pressure > kHighestPressure) {
            return false;
        }
        if (aircraft.has_pressure_altitude() &&
            !BDS45::validatePressure(m_average_static_pressure, aircraft.get_pressure_altitude())) {
            return false;
        }
    }
    return true;
}

// try_decode() raises the two flags but does not lower them, so without this call an earlier
// reply's wind or temperature would still be announced.
void BDS44::clear() {
    m_fom_source = 0;
    m_wind_speed = 0;
    m_wind_direction = 0;
    m_static_air_temperature = 0.0F;
    m_average_static_pressure = 0;
    m_has_wind_information = false;
    m_has_static_air_temperature = false;
}

}  // namespace kivo::libdecode
