// Airborne velocity squitters (type code 19).

#include <cmath>
#include <numbers>

#include "libdecode/mode_s.h"

namespace kivo::libdecode {

namespace {

using aircraft_bit::mask;

}  // namespace

void cModeS::decode_velocity_over_ground(sAircraft& aircraft, const BitReader& reader,
                                         unsigned char subtype) const {
    double east_west = static_cast<double>(reader.get_value(14, 23));
    double north_south = static_cast<double>(reader.get_value(25, 34));
    // Track and speed both need the two components, so one missing component discards the pair and
    // leaves the earlier values.
    if (east_west == 0 || north_south == 0) {
        return;  // no information
    }
    const double scale = subtype == 2 ? 4 : 1;  // supersonic
    // The offset by one comes off before scaling: a field of 11 is 10 knots, or 40 in the
    // supersonic subtype. A field of 1 is a true zero.
    east_west = (east_west - 1) * scale;
    north_south = (north_south - 1) * scale;
    const bool west = reader.get_bit(13);
    const bool south = reader.get_bit(24);

    double track;
    // Due east or west is handled apart because the ratio below would divide by zero.
    if (north_south == 0) {
        track = west ? 270 : 90;
    } else {
        // Both components are magnitudes here, so atan yields an angle within one quarter circle
        // and the sign bits pick the quadrant. 100 west and 100 south give t = 45 and a track of
        // 180 + 45 = 225.
        const double t = std::atan(east_west / north_south) * 180.0 / std::numbers::pi;
        if (!south) {
            track = west ? 360 - t : t;
        } else {
            track = west ? 180 + t : 180 - t;
        }
    }
    if (std::fabs(track - aircraft.track) >= 0.1) {
        aircraft.track = static_cast<float>(track);
        aircraft.changed |= mask(aircraft_bit::track);
    }

    // The fraction is dropped. Even two full supersonic components of 4088 knots give about 5781,
    // well within 16 bits.
    const auto speed =
        static_cast<std::uint16_t>(std::sqrt(east_west * east_west + north_south * north_south));
    // Read before the push, since afterwards the newest entry would be this speed.
    const auto* newest = aircraft.ground_speed_history.newest();
    if (newest == nullptr || newest->value != speed) {
        aircraft.changed |= mask(aircraft_bit::ground_speed);
    }
    aircraft.ground_speed_history.push(speed, seconds_to_ns(current_time));
    aircraft.updated |= mask(aircraft_bit::track) | mask(aircraft_bit::ground_speed);
}

void cModeS::decode_airspeed_and_heading(sAircraft& aircraft, const BitReader& reader,
                                         unsigned char subtype) const {
    // Heading has its own status bit, so it can be stored even when the airspeed below is missing.
    // Its steps are 360/1024 degree: 256 gives 90.
    if (reader.get_bit(13)) {
        aircraft.heading = static_cast<float>(reader.get_value(14, 23) * 360.0 / 1024.0);
        aircraft.updated |= mask(aircraft_bit::heading);
    }
    auto airspeed = static_cast<std::int32_t>(reader.get_value(25, 34));
    if (airspeed == 0) {
        return;  // no information
    }
    airspeed = (airspeed - 1) * (subtype == 4 ? 4 : 1);
    const std::int64_t now_ns = seconds_to_ns(current_time);
    // This bit selects the history: set for true airspeed, clear for indicated airspeed.
    if (reader.get_bit(24)) {
        aircraft.tas_history.push(airspeed, now_ns);
        aircraft.updated |= mask(aircraft_bit::tas);
    } else {
        aircraft.ias_history.push(airspeed, now_ns);
        aircraft.updated |= mask(aircraft_bit::ias);
    }
}

void cModeS::decode_airborne_velocity_message(sAircraft& aircraft, const unsigned char* me,
                                              unsigned char subtype) const {
    const BitReader reader(me);
    // A subtype outside 1 to 4 skips speed and direction but still reaches the vertical rate
    // below.
    if (subtype == 1 || subtype == 2) {
        decode_velocity_over_ground(aircraft, reader, subtype);
    } else if (subtype == 3 || subtype == 4) {
        decode_airspeed_and_heading(aircraft, reader, subtype);
    }

    // Vertical rate and GNSS-baro difference share one layout across every subtype.
    const auto rate_field = static_cast<int>(reader.get_value(37, 45));
    if (rate_field != 0) {
        aircraft.vertical_rate_source = reader.get_bit(35) ? 2 : 1;
        // Steps of 64 ft/min above an offset of one: 11 gives 640. The largest, 510 * 64 = 32640,
        // still fits the 16-bit field with either sign.
        int rate = (rate_field - 1) * 64;
        if (reader.get_bit(36)) {
            rate = -rate;
        }
        if (rate != aircraft.vertical_rate) {
            aircraft.vertical_rate = static_cast<std::int16_t>(rate);
            aircraft.changed |= mask(aircraft_bit::vertical_rate);
        }
        aircraft.updated |= mask(aircraft_bit::vertical_rate);
    }
    const auto difference_field = static_cast<int>(reader.get_value(49, 55));
    if (difference_field != 0) {
        // Steps of 25 feet with the same offset: 1 is no difference, 127 is 3150 feet. The sign
        // bit makes it negative.
        int difference = (difference_field - 1) * 25;
        if (reader.get_bit(48)) {
            difference = -difference;
        }
        aircraft.gnss_baro_difference = static_cast<std::int16_t>(difference);
        aircraft.updated |= mask(aircraft_bit::gnss_baro_difference);
    }
}

}  // namespace kivo::libdecode
