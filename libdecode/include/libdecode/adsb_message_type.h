// Tells the kinds of extended squitter apart by type code and subtype.

#pragma once

// ADS-B versions and the classification of extended squitters by type code.

#include <cstdint>

namespace kivo::libdecode {

// ADS-B version number (0, 1, 2) as the operational status message announces it.
using ADSBVersion = std::uint8_t;

// Classifies extended squitters by type code (ME bits 1-5) and subtype.
struct ADSBMessageTypeIdentifier {
    static constexpr bool is_aircraft_identification_and_category_message(unsigned char tc) {
        return tc >= 1 && tc <= 4;
    }
    static constexpr bool is_surface_position_message(unsigned char tc) {
        return tc >= 5 && tc <= 8;
    }
    static constexpr bool is_airborne_position_message_baro_altitude(unsigned char tc) {
        return tc >= 9 && tc <= 18;
    }
    static constexpr bool is_airborne_position_message_gnss_height(unsigned char tc) {
        return tc >= 20 && tc <= 22;
    }
    static constexpr bool is_airborne_position_message(unsigned char tc) {
        return is_airborne_position_message_baro_altitude(tc) ||
               is_airborne_position_message_gnss_height(tc);
    }
    static constexpr bool is_airborne_velocity_message(unsigned char tc, unsigned char st) {
        return tc == 19 && st >= 1 && st <= 4;
    }
    static constexpr bool is_extended_squitter_aircraft_status_message_emergency(unsigned char tc,
                                                                                 unsigned char st) {
        return tc == 28 && st == 1;
    }
    static constexpr bool is_extended_squitter_aircraft_status_message_tcas_ra(unsigned char tc,
                                                                               unsigned char st) {
        return tc == 28 && st == 2;
    }
    // Version 0 has no target state and status message; versions 1 and 2 use different subtypes.
    static constexpr bool is_target_state_and_status_message(unsigned char tc, unsigned char st,
                                                             ADSBVersion version) {
        return tc == 29 && ((version == 1 && st == 0) || (version == 2 && st == 1));
    }
    static constexpr bool is_operational_status_message(unsigned char tc, unsigned char st) {
        return tc == 31 && st <= 1;
    }
    static constexpr bool is_operational_status_message_airborne(unsigned char tc,
                                                                 unsigned char st) {
        return tc == 31 && st == 0;
    }
    static constexpr bool is_operational_status_message_on_surface(unsigned char tc,
                                                                   unsigned char st) {
        return tc == 31 && st == 1;
    }
};

}  // namespace kivo::libdecode
