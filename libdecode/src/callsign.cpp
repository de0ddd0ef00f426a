// Decodes callsigns and takes one into the record once enough reports agree on it.

#include <string>
#include <string_view>

#include "libdecode/mode_s.h"

namespace kivo::libdecode {

namespace {

// The 6-bit character set of identification messages; codes without a character read as space.
constexpr std::string_view kCallsignCharset =
    " ABCDEFGHIJKLMNOPQRSTUVWXYZ                     0123456789      ";
static_assert(kCallsignCharset.size() == 64);

constexpr bool is_letter_or_digit_code(unsigned code) {
    return (code >= 1 && code <= 26) || (code >= 48 && code <= 57);
}

}  // namespace

char cModeS::acid2char(unsigned char code) const {
    return code < kCallsignCharset.size() ? kCallsignCharset[code] : ' ';
}

std::string cModeS::decode_acid(const unsigned char* me) const {
    if (!is_letter_or_digit_code(me[1] >> 2)) {
        return {};
    }
    // Eight 6-bit characters in ME bits 9 to 56, read as one 48-bit word.
    std::uint64_t word = 0;
    for (int i = 1; i <= 6; ++i) {
        word = word << 8 | me[i];
    }
    std::string callsign;
    callsign.reserve(8);
    for (int shift = 42; shift >= 0; shift -= 6) {
        const char c = acid2char(static_cast<unsigned char>(word >> shift & 0x3F));
        if (static_cast<unsigned char>(c) > ' ') {
            callsign.push_back(c);
        }
    }
    return callsign;
}

bool cModeS::accept_callsign(std::string_view text, sAircraft& aircraft, bool from_adsb) {
    using aircraft_bit::mask;
    constexpr std::uint32_t kNewCandidateThreshold = 4;
    if (text.empty()) {
        return true;
    }
    const std::uint32_t weight = from_adsb ? 2 : 1;
    if (text != aircraft.candidate_callsign) {
        aircraft.candidate_callsign.assign(text);
        aircraft.callsign_score = weight;
        aircraft.callsign_es_count = from_adsb ? 1 : 0;
        aircraft.callsign_threshold = kNewCandidateThreshold;
        aircraft.updated |= mask(aircraft_bit::candidate_callsign);
        return true;
    }
    aircraft.callsign_score += weight;
    aircraft.callsign_es_count += from_adsb ? 1 : 0;
    if (aircraft.callsign_score < aircraft.callsign_threshold) {
        return true;
    }
    // An aircraft with ADS-B positions must confirm its callsign over ADS-B too.
    if (aircraft.callsign_es_count == 0 && aircraft.had_position) {
        return true;
    }
    if (aircraft.callsign != text) {
        aircraft.changed |= mask(aircraft_bit::callsign);
        aircraft.callsign.assign(text);
    }
    aircraft.updated |= mask(aircraft_bit::callsign);
    return true;
}

}  // namespace kivo::libdecode
