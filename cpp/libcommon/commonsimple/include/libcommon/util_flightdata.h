#pragma once

// Flight-data helpers: callsigns, flight numbers, registrations and airport codes.

#include <string>

#include <libdecode/geometry.h>
#include <libdecode/location.h>

// Rules for the identifiers of flights and aircraft: airline designators of callsigns and flight
// numbers, their normalised forms and comparison, registrations, airport code replacements,
// restriction precedence, and the bearing helpers built on the decoding library's geometry.
// A letter is "A" to "Z" (upper case only), a digit "0" to "9".
namespace util {

// Restriction kinds; other values can arrive and rank below all of these.
enum class AcexRestrictionType : int {
    TYPE_0 = 0,
    TYPE_1 = 1,
    TYPE_2 = 2,
    TYPE_3 = 3,
    TYPE_4 = 4,
    TYPE_66 = 66,
};

// Callsigns of this airline are always matched against the route history.
inline constexpr const char* kRouteHistoryAirline = "WZZ";

// The ICAO airline designator: the first three characters when they are letters and a fourth
// character that is not a letter follows; otherwise empty.
std::string get_icao(const std::string& callsign);

// The IATA airline designator: the first two characters when the text has at least three, its
// first letter is at position 0 or 1 and its first digit from position 2 on is at position 2;
// otherwise empty.
std::string get_iata(const std::string& flight);

// An ICAO designator followed by a number part that is not all digits.
bool alphanum_callsign(const std::string& callsign);

// WZZ callsigns, and those alphanum_callsign() accepts.
bool use_route_history(const std::string& callsign);

// The same ICAO designator and the same number apart from leading zeros (BAW012 and BAW12).
bool is_same_normalized_callsign(const std::string& a, const std::string& b);

// Splits BA0123 into BA and 123, BAW123 into BAW and 123 (a number of only zeros gives an empty
// number). False, leaving the outputs alone, when the text has no two- or three-character
// designator followed by a digit.
bool split_flight(const std::string& flight, std::string& airline, std::string& number);

// The trimmed airline and the trimmed number without its leading zeros.
std::string join_flight_number(const std::string& airline, const std::string& number);

// Leading zeros removed from the number part (BAW0012 gives BAW12, U2001 gives U21); empty, with
// a warning, for a text with a character that is neither a letter nor a digit.
std::string normalize_flight_number(const std::string& flight);

// The registration without its hyphens.
std::string normalize_reg(const std::string& registration);

// The registration, with `normalized` set to normalize_reg() of it; empty for a registration of
// hyphens only (logged when `address`, the aircraft's 24-bit address, is not 0).
std::string sanitize_reg(const std::string& registration, unsigned int address,
                         std::string& normalized);

// "KNO" for "MES"; any other code unchanged.
std::string validate_airport(const std::string& code);

// At least six characters, a digit at position 5, and "-SAT" somewhere.
bool is_satellite_ascii_id(const std::string& id);

// Whether a callsign and a flight number can belong to the same flight (true: no objection).
bool validate_numeric_match(const std::string& callsign, const std::string& flight_number);

// The value of higher precedence (lowest first: unknown values, 66, 0, 3, 2, 1, 4); `first` on
// a tie; 2, with an error line, when neither value is a known one.
AcexRestrictionType select_restriction(AcexRestrictionType first, AcexRestrictionType second);

// The opposite direction of a whole-degree angle in 0 to 359.
long reverse_angle(long angle);

// Where an aircraft at this position, heading and altitude (feet) probably came from: moved back
// along its heading by 4 km per 1000 ft above 1000 ft.
kivo::libdecode::CLLocationCoordinate2D expected_origin(float latitude, float longitude,
                                                        long heading, int altitude);

// Initial great-circle bearing and distance (nautical miles); see the decoding library.
inline int util_calculate_heading(float lat1, float lat2, float dlon, int default_heading,
                                  float* distance_nm) {
    return kivo::libdecode::util_calculate_heading(lat1, lat2, dlon, default_heading, distance_nm);
}

}  // namespace util
