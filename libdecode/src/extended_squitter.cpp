// Extended squitters (DF17, DF18, DF19): dispatch by type code, position expiry and the
// accuracy figures every squitter carries.

#include "libdecode/adsb_message_type.h"
#include "libdecode/mode_s.h"

namespace kivo::libdecode {

namespace {

using aircraft_bit::mask;
using Types = ADSBMessageTypeIdentifier;

// A position older than this is dropped and CPR decoding starts afresh.
constexpr std::int64_t kPositionExpirySeconds = 30;
// DF18 control field 3 carries TIS-B management messages, not positions or identities.
constexpr unsigned char kRefusedDf18ControlField = 3;

void expire_position(sAircraft& aircraft, std::int64_t now_s) {
    const std::int64_t position_seconds = aircraft.position_time.tv_sec;
    if (position_seconds == 0 || now_s - position_seconds < kPositionExpirySeconds) {
        return;
    }
    aircraft.position_time = {};
    aircraft.valid &= ~(mask(aircraft_bit::position) | mask(aircraft_bit::on_ground));
    aircraft.surface_cpr.state = 0;
    aircraft.airborne_cpr.state = 0;
    aircraft.consistent_fixes = 0;
    aircraft.lat = 0;
    aircraft.lon = 0;
}

}  // namespace

bool cModeS::decodeMsgES(const ModeSMessage& message, sAircraft& aircraft) {
    const unsigned char* me = message.frame + 4;
    const BitReader reader(me);
    const auto df = static_cast<unsigned char>(message.get_df());
    const auto tc = static_cast<unsigned char>(me[0] >> 3);
    unsigned char cf = tc;
    if (df == 18) {
        cf = message.frame[0] & 0x07;
        if (cf == kRefusedDf18ControlField) {
            return false;
        }
    }
    expire_position(aircraft, current_time);

    const auto subtype3 = static_cast<unsigned char>(me[0] & 0x07);
    // Velocity and target state go by their raw type codes: the vertical rate of every
    // velocity subtype counts, and target state is decoded by its subtype's layout whatever
    // version the aircraft announced.
    if (Types::is_aircraft_identification_and_category_message(tc)) {
        decode_aircraft_identification_and_category_message(aircraft, me, tc);
    } else if (Types::is_surface_position_message(tc)) {
        if (!decode_surface_position_message(aircraft, message, me, tc)) {
            return false;
        }
    } else if (Types::is_airborne_position_message(tc)) {
        decode_airborne_position_message(aircraft, message, me, reader, tc);
    } else if (tc == 0) {
        decode_altitude_only_message(aircraft, message, me);
    } else if (tc == 19) {
        decode_airborne_velocity_message(aircraft, me, subtype3);
    } else if (tc == 28) {
        decode_extended_squitter_aircraft_status_message(aircraft, me, tc, subtype3);
    } else if (tc == 29) {
        decode_target_state_and_status_message(aircraft, me, reader,
                                               static_cast<unsigned char>(subtype3 >> 1));
    } else if (tc == 31) {
        decode_aircraft_operational_status_message(aircraft, me, reader, subtype3);
    }

    aircraft.accuracy = ADSBAccuracy(aircraft.accuracy.version, aircraft.accuracy.nic_supplement_a);
    aircraft.accuracy.detect_accuracy(df, cf, tc, reader);
    if (ADSBAccuracy::is_value_set(aircraft.accuracy.nic)) {
        aircraft.nic = aircraft.accuracy.nic;
        aircraft.updated |= mask(aircraft_bit::nic);
    }
    return true;
}

}  // namespace kivo::libdecode
