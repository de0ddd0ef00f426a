// Identification, aircraft status, target state and status, and operational status squitters.

#include "libdecode/mode_s.h"

namespace kivo::libdecode {

namespace {

using aircraft_bit::mask;

// ME bit n of a reader built on ME byte 0.
unsigned me_bit(const BitReader& reader, unsigned short n) {
    return reader.get_bit(static_cast<unsigned short>(n - 1));
}

// Both ends are inclusive and numbered from 1, as ME bits are: 9 to 11 reads three bits, at reader
// positions 8 to 10.
std::uint64_t me_field(const BitReader& reader, unsigned short first, unsigned short last) {
    return reader.get_value(static_cast<unsigned short>(first - 1),
                            static_cast<unsigned short>(last - 1));
}

}  // namespace

void cModeS::decode_aircraft_identification_and_category_message(sAircraft& aircraft,
                                                                 const unsigned char* me,
                                                                 unsigned char tc) {
    // Type codes count down as the set letters go up: 4 gives 'A' and 1 gives 'D'.
    aircraft.category_set = static_cast<char>('E' - tc);
    // The whole byte is kept, type code and category together, because
    // decode_surface_position_message compares it with complete byte values such as 0x10 (type
    // code 2, category 0).
    aircraft.identification_byte = me[0];
    aircraft.updated |= mask(aircraft_bit::identification);
    accept_callsign(decode_acid(me), aircraft, true);
}

void cModeS::decode_extended_squitter_aircraft_status_message(sAircraft& aircraft,
                                                              const unsigned char* me,
                                                              unsigned char /*tc*/,
                                                              unsigned char subtype) const {
    constexpr unsigned char kEmergencyPriorityStatus = 1;
    if (subtype != kEmergencyPriorityStatus) {
        return;
    }
    const BitReader reader(me);
    aircraft.emergency_state = static_cast<std::uint8_t>(me_field(reader, 9, 11));
    aircraft.updated |= mask(aircraft_bit::emergency_state);
    // The identity field has the bit order of a DF5 reply's.
    const auto field = static_cast<std::size_t>(me_field(reader, 12, 24));
    // An empty identity field leaves the squawk history and its time untouched, although the
    // emergency state above has already been stored.
    if (field == 0) {
        return;
    }
    const std::int64_t now_ns = seconds_to_ns(current_time);
    // The field is 13 bits wide, so the index runs up to 8191 and the table must cover that whole
    // range.
    update_squawk_history(aircraft, static_cast<std::int16_t>(st_squawk_table[field]), now_ns);
    aircraft.es_squawk_time = now_ns;
}

// The caller passes a two-bit subtype, ME bits 6 and 7. Layouts 0 and 1 place their fields
// differently, so each has its own path; 2 and 3 change nothing. Values that can come from several
// sources go through set_adsb with the message time.
void cModeS::decode_target_state_and_status_message(sAircraft& aircraft,
                                                    const unsigned char* /*me*/,
                                                    const BitReader& reader,
                                                    unsigned char subtype) const {
    const std::int64_t now_ns = seconds_to_ns(current_time);
    if (subtype == 0) {
        // The version-1 layout; ME bit 11 set marks a message of another kind.
        if (me_bit(reader, 11)) {
            return;
        }
        // Either bit being set is enough to accept the altitude. The field counts hundreds of feet
        // from -1000: 110 gives 110 * 100 - 1000 = 10000.
        if (me_bit(reader, 8) || me_bit(reader, 9)) {
            aircraft.target_altitude =
                static_cast<std::int32_t>(me_field(reader, 16, 25)) * 100 - 1000;
            aircraft.updated |= mask(aircraft_bit::target_altitude);
        }
        if (me_field(reader, 26, 27) != 0) {
            const auto angle = static_cast<std::int16_t>(me_field(reader, 28, 36));
            // One angle field serves two meanings: ME bit 37 set makes it a track, clear makes it
            // a heading.
            if (me_bit(reader, 37)) {
                aircraft.selected_track = angle;
                aircraft.updated |= mask(aircraft_bit::selected_track);
            } else {
                aircraft.selected_heading.set_adsb(angle, now_ns);
                aircraft.updated |= mask(aircraft_bit::selected_heading);
            }
        }
        aircraft.emergency_state = static_cast<std::uint8_t>(me_field(reader, 54, 56));
        aircraft.updated |= mask(aircraft_bit::emergency_state);
        // Bit 0 is the inverse of ME bit 52 and bit 1 is ME bit 53. With 52 clear and 53 set the
        // status is 1 | 2 = 3.
        aircraft.tcas_status =
            static_cast<std::uint8_t>((me_bit(reader, 52) ? 0 : 1) | me_bit(reader, 53) << 1);
        aircraft.updated |= mask(aircraft_bit::tcas_status);
        // The version-2 reads below would take other fields from the same bits, so this path must
        // end here.
        return;
    }
    if (subtype != 1) {
        return;
    }
    // The version-2 layout.
    if (me_bit(reader, 48)) {
        constexpr std::uint8_t kKnownModes = 0x37;
        const auto modes = static_cast<std::uint8_t>(
            me_bit(reader, 49) | me_bit(reader, 52) << 1 | me_bit(reader, 50) << 2 |
            me_bit(reader, 48) << 5 | me_bit(reader, 54) << 6);
        aircraft.autopilot_modes.set_adsb({modes, kKnownModes}, now_ns);
        aircraft.updated |= mask(aircraft_bit::autopilot_modes);
    }
    // ME bit 53 goes to bit 0 here, while the subtype 0 layout puts it in bit 1. Bit 1 is
    // therefore clear after this message.
    aircraft.tcas_status = static_cast<std::uint8_t>(me_bit(reader, 53));
    aircraft.updated |= mask(aircraft_bit::tcas_status);

    // Zero means no altitude is given, which is why real values are offset by one: 1 is 0 feet and
    // 313 is 312 * 32 = 9984 feet.
    const auto selected_altitude = static_cast<std::int32_t>(me_field(reader, 10, 20));
    if (selected_altitude != 0) {
        const std::int32_t feet = (selected_altitude - 1) * 32;
        // ME bit 9 names the source of the altitude. Only the chosen one is written; the other
        // keeps its earlier value.
        if (me_bit(reader, 9)) {
            aircraft.fms_altitude.set_adsb(feet, now_ns);
            aircraft.updated |= mask(aircraft_bit::fms_altitude);
        } else {
            aircraft.mcp_altitude.set_adsb(feet, now_ns);
            aircraft.updated |= mask(aircraft_bit::mcp_altitude);
        }
    }
    // Zero again means no data. Code 268 gives 267 * 4 / 5 = 213, so 1013 mbar, with the fraction
    // dropped.
    const auto pressure = static_cast<std::int32_t>(me_field(reader, 21, 29));
    if (pressure != 0) {
        // 800 mbar plus 0.8 mbar steps, whole millibars (exact in integers).
        const auto millibars = static_cast<std::uint16_t>(800 + (pressure - 1) * 4 / 5);
        aircraft.baro_setting.set_adsb(millibars, now_ns);
        aircraft.updated |= mask(aircraft_bit::baro_setting);
    }
    if (me_bit(reader, 30)) {
        // Multiplying before dividing keeps the precision in integers: code 128 gives 90, and the
        // highest code, 511, gives 359, so the result stays below 360.
        const auto heading = static_cast<std::int16_t>(me_field(reader, 31, 39) * 360 / 512);
        aircraft.selected_heading.set_adsb(heading, now_ns);
        aircraft.updated |= mask(aircraft_bit::selected_heading);
    }
}

void cModeS::decode_aircraft_operational_status_message(sAircraft& aircraft,
                                                        const unsigned char* me,
                                                        const BitReader& reader,
                                                        unsigned char subtype) const {
    if (subtype > 1) {
        return;
    }
    // Versions 0 and 1 (ME bits 41-42 clear) report TCAS operational as a clear bit 11.
    constexpr unsigned char kVersion2Threshold = 64;
    // The top three bits of this byte hold the version, so version 2 is 2 << 5 = 64. Comparing
    // with >= ignores the five lower bits and takes in later versions.
    const bool version_2_or_later = me[5] >= kVersion2Threshold;
    const unsigned tcas_bit = me_bit(reader, 11);
    // The xor inverts the older meaning so that bit 0 of tcas_status reads 1 for operational in
    // every version. A version 1 message with bit 11 clear and bit 27 set gives 1 | 2 = 3.
    const unsigned operational = version_2_or_later ? tcas_bit : (tcas_bit ^ 1u);
    aircraft.tcas_status = static_cast<std::uint8_t>(operational | me_bit(reader, 27) << 1);
    aircraft.updated |= mask(aircraft_bit::tcas_status);
}

}  // namespace kivo::libdecode
