// Tests and reads heading and speed reports (register 6,0) against what is known of the aircraft.

#include "libdecode/bds_60.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "bds_bits.h"

namespace kivo::libdecode {
namespace {

using bds_detail::GovernedField;

constexpr GovernedField kFields[] = {
    {1, 2, 12},    // magnetic heading
    {13, 14, 23},  // indicated airspeed
    {24, 25, 34},  // Mach number
    {35, 36, 45},  // barometric altitude rate
    {46, 47, 56},  // inertial vertical velocity
};

constexpr int kMostHeadingToTrackDifference = 20;     // degrees
constexpr std::uint16_t kLowestIas = 1;               // kt
constexpr std::uint16_t kHighestIas = 549;            // kt
constexpr std::int16_t kSteepestVerticalRate = 8000;  // ft/min

// Truncated to whole degrees; taken modulo 360 first, which keeps the result and makes any
// finite angle convertible.
int whole_degrees(float angle) {
    return static_cast<int>(std::fmod(angle, 360.0F));
}

// Whole degrees between two directions, the short way round.
int heading_difference(float a, float b) {
    const int d = std::abs(whole_degrees(a) - whole_degrees(b)) % 360;
    return std::min(d, 360 - d);
}

// Known ground speed against the IAS: the margin grows with altitude and with climb or descent,
// where the two speeds part most. Without a known pressure altitude the margin has nothing to
// grow from and would refuse real replies, so the comparison is skipped.
bool ias_fits_ground_speed(std::uint16_t ias, const BDSAircraftDataProvider& aircraft) {
    if (!aircraft.has_ground_speed() || !aircraft.has_pressure_altitude()) {
        return true;
    }
    const std::int64_t difference = std::abs(std::int64_t{ias} - aircraft.get_ground_speed());
    const std::int64_t margin = std::int64_t{aircraft.get_pressure_altitude()} / 50 +
                                std::abs(std::int64_t{aircraft.get_vertical_speed()}) / 100;
    return difference <= margin;
}

std::int16_t vertical_rate(const bds_detail::MbBits& bits, unsigned sign_bit) {
    return static_cast<std::int16_t>(bits.signed_field(sign_bit, sign_bit + 1, sign_bit + 9) * 32);
}

}  // namespace

bool BDS60::try_decode(std::uint64_t mb, const BDSAircraftDataProvider& aircraft) {
    const bds_detail::MbBits bits(mb);
    if (!bds_detail::fields_follow_status(bits, kFields) ||
        !bds_detail::any_status_set(bits, kFields)) {
        return false;
    }
    if (bits.bit(1)) {
        m_magnetic_heading = bds_detail::angle_0_to_360(bits, 2, 3, 12, 90.0F / 512.0F);
    }
    if (bits.bit(13)) {
        m_ias = static_cast<std::uint16_t>(bits.field(14, 23));
    }
    if (bits.bit(24)) {
        m_mach = static_cast<float>(static_cast<double>(bits.field(25, 34)) * 2.048 / 512.0);
    }
    if (bits.bit(35)) {
        m_baro_vertical_rate = vertical_rate(bits, 36);
    }
    if (bits.bit(46)) {
        m_inertial_vertical_rate = vertical_rate(bits, 47);
    }

    if (m_magnetic_heading) {
        if (*m_magnetic_heading < 0.0F || *m_magnetic_heading > 360.0F) {
            return false;
        }
        if (aircraft.has_true_track() && std::isfinite(aircraft.get_true_track()) &&
            heading_difference(*m_magnetic_heading, aircraft.get_true_track()) >
                kMostHeadingToTrackDifference) {
            return false;
        }
    }
    if (m_ias &&
        (*m_ias < kLowestIas || *m_ias > kHighestIas || !ias_fits_ground_speed(*m_ias, aircraft))) {
        return false;
    }
    if (m_mach && (*m_mach < 0.0F || *m_mach >= 1.0F)) {
        return false;
    }
    for (const auto& rate : {m_baro_vertical_rate, m_inertial_vertical_rate}) {
        if (rate && std::abs(int{*rate}) > kSteepestVerticalRate) {
            return false;
        }
    }
    return true;
}

void BDS60::clear() {
    m_magnetic_heading.reset();
    m_ias.reset();
    m_mach.reset();
    m_baro_vertical_rate.reset();
    m_inertial_vertical_rate.reset();
}

}  // namespace kivo::libdecode
