// Position squitters: airborne (barometric and GNSS), surface, and the altitude-only type 0.

#include <cmath>

#include "libdecode/adsb_message_type.h"
#include "libdecode/mode_s.h"

namespace kivo::libdecode {

namespace {

using aircraft_bit::mask;

// Emitters that may not report surface positions: type code 2 with category 0 or 3.
constexpr unsigned char kNoSurfaceEmitter = 0x10;
constexpr unsigned char kSurfaceObstacleEmitter = 0x13;

struct CprFields {
    CPR::Type type;
    int lat;
    int lon;
};

// ME bit 22 (format), 23-39 (latitude), 40-56 (longitude).
CprFields cpr_fields(const BitReader& reader) {
    // The reader counts bits from 0, so each position is one less than its ME bit number. Both
    // coordinates are raw 17-bit CPR values, not degrees.
    return {static_cast<CPR::Type>(reader.get_bit(21)), static_cast<int>(reader.get_value(22, 38)),
            static_cast<int>(reader.get_value(39, 55))};
}

}  // namespace

// Turns the 7-bit movement code into whole knots through bands of growing step. Codes 0 and 125 to
// 127 give nullopt, which callers must keep apart from code 1, a reported speed of 0.
std::optional<int> cModeS::decode_ground_speed(int movement) {
    if (movement <= 0 || movement >= 125) {
        return std::nullopt;
    }
    if (movement == 1) {
        return 0;
    }
    // Codes 2 to 8 run from 0.2315 to 0.9815 before rounding, so ceil makes each of them 1.
    if (movement <= 8) {
        return static_cast<int>(std::ceil(static_cast<float>(movement - 2) * 0.125f + 0.2315f));
    }
    // Code 9 needs its own case: the next band's formula would give (9 - 13) * 0.5 + 2 = 0, less
    // than code 8 returns.
    if (movement == 9) {
        return 1;
    }
    // Half-knot steps, rounded up: code 12 gives 1.5 and returns 2, code 38 gives 14.5 and returns
    // 15.
    if (movement <= 38) {
        return static_cast<int>(std::ceil((movement - 13) * 0.5 + 2));
    }
    if (movement <= 93) {
        return movement - 24;
    }
    if (movement <= 108) {
        return 70 + 2 * (movement - 94);
    }
    if (movement <= 123) {
        return 100 + 5 * (movement - 109);
    }
    return 175;
}

void cModeS::decode_airborne_position_message_baro_altitude(sAircraft& aircraft,
                                                            const unsigned char* me) const {
    // The 12-bit altitude field starts at the second ME byte. An invalid result leaves the earlier
    // altitudes in place.
    const std::int32_t altitude = decode_altitude(12, me + 1);
    if (altitude != kInvalidAltitude) {
        set_aircraft_altitudes(aircraft, altitude, true, current_time);
    }
}

void cModeS::decode_airborne_position_message_gnss_height(sAircraft& aircraft,
                                                          const unsigned char* me) const {
    const std::int32_t height = decode_altitude(12, me + 1);
    // A negative result stores nothing and leaves the updated bit alone, so an earlier GNSS
    // altitude survives it.
    if (height >= 0) {
        aircraft.gnss_altitude = height;
        aircraft.updated |= mask(aircraft_bit::gnss_altitude);
    }
}

void cModeS::decode_airborne_position_cpr(sAircraft& aircraft, const ModeSMessage& message,
                                          const BitReader& reader, unsigned char tc) {
    // Types 18 and 22 carry no usable position accuracy.
    if (tc == 18 || tc == 22) {
        return;
    }
    const CprFields cpr = cpr_fields(reader);
    // The type code and downlink format are recorded only on a successful decode, so they describe
    // a frame that yielded a position, not merely the latest frame.
    if (decodeAirbornePosition(aircraft, cpr.lat, cpr.lon, cpr.type, current_time)) {
        aircraft.position_type_code = tc;
        aircraft.position_df = static_cast<std::uint8_t>(message.get_df());
    }
}

void cModeS::decode_airborne_position_message(sAircraft& aircraft, const ModeSMessage& message,
                                              const unsigned char* me, const BitReader& reader,
                                              unsigned char tc) {
    if (ADSBMessageTypeIdentifier::is_airborne_position_message_baro_altitude(tc)) {
        decode_airborne_position_message_baro_altitude(aircraft, me);
    } else {
        decode_airborne_position_message_gnss_height(aircraft, me);
    }
    decode_airborne_position_cpr(aircraft, message, reader, tc);
    // Stored whether or not the altitude or CPR decoding above produced anything.
    aircraft.surveillance_status = static_cast<std::uint8_t>(reader.get_value(5, 6));
    aircraft.updated |= mask(aircraft_bit::surveillance_status);
}

bool cModeS::decode_surface_position_message(sAircraft& aircraft, const ModeSMessage& message,
                                             const unsigned char* me, unsigned char tc) {
    const BitReader reader(me);
    if (aircraft.altitude != 0) {
        aircraft.altitude = 0;
        aircraft.changed |= mask(aircraft_bit::altitude);
    }
    if (aircraft.vertical_rate != 0) {
        aircraft.changed |= mask(aircraft_bit::vertical_rate);
        aircraft.vertical_rate = 0;
    }
    // The start time is taken only on the change from air to ground; setting it on each surface
    // message would lose the moment of landing.
    if (!aircraft.on_ground) {
        aircraft.on_ground_since = steady_ns();
        aircraft.on_ground = 1;
    }
    // The byte compared here was saved by the identification message. Returning false also makes
    // decodeMsgES stop before it refreshes the accuracy figures.
    if (aircraft.identification_byte == kNoSurfaceEmitter ||
        aircraft.identification_byte == kSurfaceObstacleEmitter) {
        aircraft.valid &= ~mask(aircraft_bit::position);
        return false;
    }

    if (reader.get_bit(12)) {
        // 45/16 is 360/128 degrees per step. The arithmetic is on integers, so fractions are
        // dropped before the cast: code 127 gives 5715 / 16 = 357.
        const float track = static_cast<float>(reader.get_value(13, 19) * 45 / 16);
        if (std::fabs(track - aircraft.track) >= 0.1f) {
            aircraft.track = track;
            aircraft.changed |= mask(aircraft_bit::track);
        }
        aircraft.updated |= mask(aircraft_bit::track);
    }

    // This tests whether the optional holds a value, not the speed itself, so a stationary
    // aircraft with speed 0 is still recorded.
    if (const auto speed = decode_ground_speed(static_cast<int>(reader.get_value(5, 11)))) {
        const std::int64_t now_ns = seconds_to_ns(current_time);
        aircraft.updated |= mask(aircraft_bit::ground_speed);
        // The comparison must come before the push below, or the new speed would be compared with
        // itself. An empty history yields null and counts as a change.
        const auto* newest = aircraft.ground_speed_history.newest();
        if (newest == nullptr || newest->value != *speed) {
            aircraft.changed |= mask(aircraft_bit::ground_speed);
        }
        aircraft.ground_speed_history.push(*speed, now_ns);
    }

    if (has_reference) {
        const CprFields cpr = cpr_fields(reader);
        if (decodeSurfacePosition(aircraft, cpr.lat, cpr.lon, cpr.type, current_time, tc != 8)) {
            // expire_position measures the age of the position from this time, so it moves forward
            // only when a surface fix was decoded.
            aircraft.position_time = message.receive_time;
            aircraft.position_type_code = tc;
            aircraft.position_df = static_cast<std::uint8_t>(message.get_df());
        }
    }
    aircraft.updated |= mask(aircraft_bit::on_ground);
    return true;
}

// Reached for type code 0, so the top five bits of me[0] are already known to be zero; testing the
// whole byte adds its low three bits.
void cModeS::decode_altitude_only_message(sAircraft& aircraft, const ModeSMessage& /*message*/,
                                          const unsigned char* me) const {
    const BitReader reader(me);
    // Only a clean altitude report: nothing but the 12-bit altitude field may be set.
    if (me[0] != 0 || reader.get_value(8, 19) == 0 || reader.get_value(20, 55) != 0) {
        return;
    }
    decode_airborne_position_message_baro_altitude(aircraft, me);
}

}  // namespace kivo::libdecode
