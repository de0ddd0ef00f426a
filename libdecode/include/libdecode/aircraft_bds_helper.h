// Lets the Comm-B register tests see what an aircraft record already knows.

#pragma once

// What the Comm-B register tests may read of an aircraft record.

#include <cstdint>

#include "libdecode/aircraft.h"
#include "libdecode/bds_interface.h"

namespace kivo::libdecode {

// What earlier frames established about an aircraft, as the Comm-B register tests consult it.
// Reads `valid` as it stood before the current frame's updates are committed.
class sAircraftBDSHelper final : public BDSAircraftDataProvider {
public:
    explicit sAircraftBDSHelper(const sAircraft& aircraft) : m_aircraft(aircraft) {}

    bool has_position() const override { return is_valid(aircraft_bit::position); }
    bool has_pressure_altitude() const override { return is_valid(aircraft_bit::altitude); }
    bool has_gps_altitude() const override { return is_valid(aircraft_bit::gnss_altitude); }
    // The track over ground (`track`), not the Comm-B true track.
    bool has_true_track() const override { return is_valid(aircraft_bit::track); }
    bool has_ground_speed() const override { return is_valid(aircraft_bit::ground_speed); }
    bool has_vertical_speed() const override { return is_valid(aircraft_bit::vertical_rate); }

    float get_latitude() const override { return static_cast<float>(m_aircraft.lat); }
    float get_longitude() const override { return static_cast<float>(m_aircraft.lon); }
    int get_pressure_altitude() const override { return m_aircraft.altitude; }
    int get_ground_speed() const override {
        const auto* newest = m_aircraft.ground_speed_history.newest();
        return newest ? static_cast<std::int16_t>(newest->value) : 0;
    }
    int get_gps_altitude() const override { return m_aircraft.gnss_altitude; }
    float get_true_track() const override { return m_aircraft.track; }
    int get_vertical_speed() const override { return m_aircraft.vertical_rate; }

private:
    bool is_valid(unsigned bit) const { return (m_aircraft.valid & aircraft_bit::mask(bit)) != 0; }

    const sAircraft& m_aircraft;
};

}  // namespace kivo::libdecode
