// Rules for callsigns, flight numbers, registrations, airport codes and restrictions.

#include "libcommon/util_flightdata.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "libcommon/console_logger.h"
#include "libcommon/util_text.h"

namespace util {

namespace {

// Splits, normalises and compares callsigns and flight numbers, tidies registrations, ranks
// restriction types and estimates where a flight started. The character tests accept only ASCII
// capitals and digits, so lower-case input counts as neither. The callsign functions build on
// get_icao, whose non-empty result guarantees at least four characters, and validate_numeric_match
// combines them with split_flight to judge whether a callsign and a flight number can belong
// together. No state is kept between calls.
bool is_letter(char c) {
    return c >= 'A' && c <= 'Z';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_alphanumeric(char c) {
    return is_letter(c) || is_digit(c);
}

bool all_digits(std::string_view text) {
    // True for empty text as well, so callers that need a digit must check for one separately.
    return std::all_of(text.begin(), text.end(), is_digit);
}

template <std::size_t N>
bool starts_with_any(const std::string& text, const std::array<std::string_view, N>& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&text](std::string_view prefix) { return text.starts_with(prefix); });
}

std::string without_leading_zeros(std::string_view text) {
    const auto first = text.find_first_not_of('0');
    // Text made up only of zeros becomes empty, not "0"; the callers below have to allow for a
    // missing number.
    return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
}

// Airlines whose callsign numbers need not match their flight numbers.
constexpr std::array<std::string_view, 3> kExemptAirlines{"KLM", "VIR", "RYR"};

// Precedence, lowest first; values not listed rank below all of them.
constexpr std::array<AcexRestrictionType, 6> kRestrictionPrecedence{
    AcexRestrictionType::TYPE_66, AcexRestrictionType::TYPE_0, AcexRestrictionType::TYPE_3,
    AcexRestrictionType::TYPE_2,  AcexRestrictionType::TYPE_1, AcexRestrictionType::TYPE_4,
};

int restriction_rank(AcexRestrictionType value) {
    const auto* at = std::find(kRestrictionPrecedence.begin(), kRestrictionPrecedence.end(), value);
    // Ranks run from 1 for TYPE_66 to 6 for TYPE_4, leaving 0 free to mean an unlisted value.
    return at == kRestrictionPrecedence.end()
               ? 0
               : static_cast<int>(at - kRestrictionPrecedence.begin()) + 1;
}

}  // namespace

std::string get_icao(const std::string& callsign) {
    // The fourth character must exist and not be a letter: "KLM12A" gives "KLM", while "ABCD12"
    // gives nothing.
    if (callsign.size() < 4 || !is_letter(callsign[0]) || !is_letter(callsign[1]) ||
        !is_letter(callsign[2]) || is_letter(callsign[3])) {
        return {};
    }
    return callsign.substr(0, 3);
}

std::string get_iata(const std::string& flight) {
    if (flight.size() < 3) {
        return {};
    }
    const auto first_letter =
        std::find_if(flight.begin(), flight.end(), is_letter) - flight.begin();
    // The search starts at the third character, so a digit within the designator does not count.
    // "9W123" has its letter at 1 and this digit at 2, giving "9W"; "12345" has no letter and is
    // refused.
    const auto first_digit =
        std::find_if(flight.begin() + 2, flight.end(), is_digit) - flight.begin();
    if (first_letter > 1 || first_digit != 2) {
        return {};
    }
    return flight.substr(0, 2);
}

bool alphanum_callsign(const std::string& callsign) {
    // The order matters: a non-empty get_icao result ensures that substr(3) is in range. "BAW12A"
    // qualifies, "BAW123" does not.
    return !get_icao(callsign).empty() && !all_digits(std::string_view(callsign).substr(3));
}

bool use_route_history(const std::string& callsign) {
    return callsign.starts_with(kRouteHistoryAirline) || alphanum_callsign(callsign);
}

bool is_same_normalized_callsign(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) {
        return false;
    }
    const std::string icao = get_icao(a);
    if (icao.empty() || icao != get_icao(b)) {
        return false;
    }
    // Both have a fourth character: get_icao() asks for it.
    const auto number_a = a.find_first_not_of('0', 3);
    const auto number_b = b.find_first_not_of('0', 3);
    if (number_a == std::string::npos || number_b == std::string::npos) {
        return false;
    }
    return a.compare(number_a, std::string::npos, b, number_b, std::string::npos) == 0;
}

bool split_flight(const std::string& flight, std::string& airline, std::string& number) {
    if (flight.size() < 3) {
        return false;
    }
    std::size_t airline_length = 0;
    // A digit in third place means a two-character airline, as in "BA0123", split into "BA" and
    // "123"; a letter followed by a digit means three. On failure both outputs keep their old
    // contents.
    if (is_digit(flight[2])) {
        airline_length = 2;
    } else if (is_letter(flight[2]) && flight.size() > 3 && is_digit(flight[3])) {
        airline_length = 3;
    } else {
        return false;
    }
    airline = flight.substr(0, airline_length);
    number = without_leading_zeros(std::string_view(flight).substr(airline_length));
    return true;
}

std::string join_flight_number(const std::string& airline, const std::string& number) {
    // Zeros are stripped after trimming, since a leading space would otherwise hide them: "BA"
    // with " 0012" gives "BA12".
    return trim(airline) + without_leading_zeros(trim(number));
}

std::string normalize_flight_number(const std::string& flight) {
    if (flight.empty()) {
        return flight;
    }
    if (!std::all_of(flight.begin(), flight.end(), is_alphanumeric)) {
        kivo::libcommon::warn("Skipping non alpha-numeric flight number '{}'", flight);
        return {};
    }
    const auto last_non_digit = flight.find_last_not_of("0123456789");
    // With no letter there is no airline part to separate, so a purely numeric value is returned
    // with its leading zeros.
    if (last_non_digit == std::string::npos) {
        return flight;
    }
    // The number is the run of digits at the end. "BA0123" becomes "BA123", but "BA012A" ends in a
    // letter, has no such run and stays unchanged.
    std::size_t number_start = last_non_digit + 1;
    if (last_non_digit == 0 && flight.size() > 1) {
        // A designator of a letter and a digit, as in U2: its digit is not part of the number.
        number_start = 2;
        if (flight[1] == '0') {
            kivo::libcommon::debug("normalize_flight_number - skipping second digit char in '{}'",
                                   flight);
        }
    }
    return flight.substr(0, number_start) +
           without_leading_zeros(std::string_view(flight).substr(number_start));
}

std::string normalize_reg(const std::string& registration) {
    std::string normalized = registration;
    std::erase(normalized, '-');
    return normalized;
}

std::string sanitize_reg(const std::string& registration, unsigned int address,
                         std::string& normalized) {
    normalized = normalize_reg(registration);
    // Only a registration consisting entirely of hyphens is cleared. Others are returned with
    // their hyphens, while normalized receives the form without them: "G-ABCD" and "GABCD".
    if (registration.empty() || !normalized.empty()) {
        return registration;
    }
    if (address != 0) {
        kivo::libcommon::info("util::sanitize_reg() - clearing junk reg '{}' for 0x{:06x}",
                              registration, address);
    }
    return {};
}

std::string validate_airport(const std::string& code) {
    // Replaces a single code and passes the others through; it does not check that a code exists.
    return code == "MES" ? std::string("KNO") : code;
}

bool is_satellite_ascii_id(const std::string& id) {
    // The size test comes first because it makes id[5] readable.
    return id.size() >= 6 && is_digit(id[5]) && id.find("-SAT") != std::string::npos;
}

// False is returned only when both numbers are plain digits and disagree; whatever cannot be
// compared counts as a match. The checks run from the general exemptions to the final comparison
// of digits.
bool validate_numeric_match(const std::string& callsign, const std::string& flight_number) {
    if (use_route_history(callsign)) {
        return true;
    }
    std::string callsign_airline;
    std::string callsign_number;
    std::string flight_airline;
    std::string flight_digits;
    if (!split_flight(callsign, callsign_airline, callsign_number) ||
        !split_flight(flight_number, flight_airline, flight_digits)) {
        return true;
    }
    if (!all_digits(callsign_number) || starts_with_any(callsign, kExemptAirlines)) {
        return true;
    }
    if (!all_digits(flight_digits)) {
        kivo::libcommon::info("validate_numeric_match() - suspect alpha-numeric flight number '{}'",
                              flight_number);
        return true;
    }
    // The callsign may carry just the end of the flight number: 23 matches 1123, but 45 does not.
    // An all-zero callsign number has been stripped to nothing and passes.
    if (callsign_number.empty() || flight_digits.ends_with(callsign_number)) {
        return true;
    }
    kivo::libcommon::info(
        "validate_numeric_match() - suspect numeric callsign '{}' ({} {}) / flight number '{}' "
        "({} {})",
        callsign, callsign_airline, callsign_number, flight_number, flight_airline, flight_digits);
    return false;
}

AcexRestrictionType select_restriction(AcexRestrictionType first, AcexRestrictionType second) {
    const int first_rank = restriction_rank(first);
    const int second_rank = restriction_rank(second);
    // One unlisted value simply loses to a listed one; only when both are unlisted is the fixed
    // fallback used.
    if (first_rank == 0 && second_rank == 0) {
        kivo::libcommon::error("select_restriction() - unrecognised values {} and {}",
                               static_cast<int>(first), static_cast<int>(second));
        return AcexRestrictionType::TYPE_2;
    }
    // Equal ranks keep the first value. TYPE_1 (rank 5) beats TYPE_3 (rank 3) in either position.
    return second_rank > first_rank ? second : first;
}

long reverse_angle(long angle) {
    // Angles from 0 to 359 stay in that range: 90 gives 270, 270 gives 90 and 180 gives 0.
    return angle + 180 < 360 ? angle + 180 : angle - 180;
}

// Steps back against the heading by 4 km for each 1000 feet above the first 1000. At 11000 feet on
// heading 90 that is 40 km along bearing 270; at or below 1000 feet the distance is 0.
kivo::libdecode::CLLocationCoordinate2D expected_origin(float latitude, float longitude,
                                                        long heading, int altitude) {
    constexpr int kLevelFlightFeet = 1000;
    constexpr double kKmPerThousandFeet = 4;
    const float distance_km =
        altitude > kLevelFlightFeet
            ? static_cast<float>((altitude - kLevelFlightFeet) / 1000.0 * kKmPerThousandFeet)
            : 0.0f;
    const auto bearing = static_cast<float>(reverse_angle(heading));
    return kivo::libdecode::CLLocationCoordinate2D{latitude, longitude}.offset(bearing,
                                                                               distance_km);
}

}  // namespace util
