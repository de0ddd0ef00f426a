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
    explicit sAircraftBDSHelper(const sAircraft& aircraft) : aircraft_(aircraft) {}

    bool has_position() const override { return is_valid(aircraft_bit::position); }
    bool has_pressure_altitude() const override { return is_valid(aircraft_bit::altitude); }
    bool has_gps_altitude() const override { return is_valid(aircraft_bit::gnss_altitude); }
    // The track over ground (`track`), not the Comm-B true track.
    bool has_true_track() const override { return is_valid(aircraft_bit::track); }
    bool has_ground_speed() const override { return is_valid(aircraft_bit::ground_speed); }
    bool has_vertical_speed() const override { return is_valid(aircraft_bit::vertical_rate); }

    float get_latitude() const override { return static_cast<float>(aircraft_.lat); }
    float get_longitude() const override { return static_cast<float>(aircraft_.lon); }
    int get_pressure_altitude() const override { return aircraft_.altitude; }
    int get_ground_speed() const override {
        const auto* newest = aircraft_.ground_speed_history.newest();
        return newest ? static_cast<std::int16_t>(newest->value) : 0;
    }
    int get_gps_altitude() const override { return aircraft_.gnss_altitude; }
    float get_true_track() const override { return aircraft_.track; }
    int get_vertical_speed() const override { return aircraft_.vertical_rate; }

private:
    bool is_valid(unsigned bit) const { return (aircraft_.valid & aircraft_bit::mask(bit)) != 0; }

    const sAircraft& aircraft_;
};

}  // namespace kivo::libdecode
