// The registration register (2,1): its test, the registration and the country code.

#include "libdecode/bds_21.h"

#include <algorithm>

#include "bds_bits.h"

namespace kivo::libdecode {
namespace {

// MB 1 and MB 44 are status bits; seven six-bit characters fill MB 2-43 and two more fill MB
// 45-56.
constexpr unsigned kRegistrationStart = 2;
constexpr unsigned kRegistrationChars = 7;
constexpr unsigned kCountryCodeStart = 45;
constexpr unsigned kCountryCodeChars = 2;
constexpr std::uint8_t kLastLetterCode = 26;

constexpr bool is_letter_code(std::uint8_t code) {
    return code >= 1 && code <= kLastLetterCode;
}

}  // namespace

// Checks on the raw codes come first, so a reply refused by them leaves both strings untouched; a
// later refusal leaves the new text in them.
bool BDS21::try_decode(std::uint64_t mb, const BDSAircraftDataProvider& /*aircraft*/) {
    const bds_detail::MbBits bits(mb);
    if (!bits.bit(1) || !is_letter_code(bds_detail::char_code(bits, kRegistrationStart))) {
        return false;
    }
    // A country code is two letters, or nothing at all.
    if (bds_detail::char_code(bits, kCountryCodeStart) > kLastLetterCode ||
        bds_detail::char_code(bits, kCountryCodeStart + 6) > kLastLetterCode) {
        return false;
    }
    decode_registration(mb);
    decode_countryCode(mb);
    if (bds_detail::has_invalid_char(m_registration) ||
        bds_detail::has_invalid_char(m_country_code)) {
        return false;
    }
    // Codes 0 and 45 both read as hyphens, so a short registration padded with zero codes, such as
    // ABC----, is refused here.
    return !m_registration.ends_with('-') &&
           std::count(m_registration.begin(), m_registration.end(), '-') <= 1;
}

void BDS21::clear() {
    m_registration.clear();
    m_country_code.clear();
}

void BDS21::decode_registration(std::uint64_t mb) {
    m_registration.clear();
    bds_detail::append_chars(bds_detail::MbBits(mb), kRegistrationStart, kRegistrationChars,
                             bds_detail::CharSet::registration, m_registration);
}

void BDS21::decode_countryCode(std::uint64_t mb) {
    m_country_code.clear();
    const bds_detail::MbBits bits(mb);
    // Without this status bit the country code stays empty, although try_decode() has still
    // range-checked its raw codes.
    if (bits.bit(44)) {
        bds_detail::append_chars(bits, kCountryCodeStart, kCountryCodeChars,
                                 bds_detail::CharSet::identification, m_country_code);
    }
}

}  // namespace kivo::libdecode
