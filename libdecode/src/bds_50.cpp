// Tests and reads track and turn reports (register 5,0) against what the aircraft reported.

#include "libdecode/bds_50.h"

#include <cmath>
#include <cstdlib>

#include "bds_bits.h"

namespace kivo::libdecode {
namespace {

using bds_detail::GovernedField;

constexpr GovernedField kFields[] = {
    {1, 2, 11},    // roll angle
    {12, 13, 23},  // true track angle
    {24, 25, 34},  // ground speed
    {35, 36, 45},  // track angle rate
    {46, 47, 56},  // true airspeed
};

constexpr float kSteepestRoll = 45.0F;                // degrees
constexpr int kMostGroundSpeedChange = 50;            // kt against the known ground speed
constexpr std::uint16_t kHighestGroundSpeed = 630;    // kt
constexpr std::uint16_t kHighestTrueAirspeed = 550;   // kt
constexpr int kMostGroundToAirspeedDifference = 120;  // kt
constexpr float kFastestTrackAngleRate = 15.5F;       // degrees per second, exclusive

}  // namespace

// Reads the reported values first and judges them afterwards, because the airspeed is also
// compared with the ground speed of the same reply. A reply refused by those later tests therefore
// leaves its values in the members.
bool BDS50::try_decode(std::uint64_t mb, const BDSAircraftDataProvider& aircraft) {
    const bds_detail::MbBits bits(mb);
    if (!bds_detail::fields_follow_status(bits, kFields) ||
        !bds_detail::any_status_set(bits, kFields)) {
        return false;
    }
    if (bits.bit(1)) {
        // Steps of 45/256 degree: raw 256 is exactly 45 degrees, the steepest roll still accepted.
        m_roll = static_cast<float>(bits.signed_field(2, 3, 11)) * (45.0F / 256.0F);
    }
    if (bits.bit(12)) {
        m_true_track_angle = bds_detail::angle_0_to_360(bits, 13, 14, 23, 90.0F / 512.0F);
    }
    if (bits.bit(24)) {
        m_ground_speed = static_cast<std::uint16_t>(bits.field(25, 34) * 2);
    }
    if (bits.bit(35)) {
        // Steps of 1/32 degree per second, so raw 496 is 15.5 and already refused.
        m_track_angle_rate = static_cast<float>(bits.signed_field(36, 37, 45)) * (8.0F / 256.0F);
    }
    if (bits.bit(46)) {
        m_tas = static_cast<std::uint16_t>(bits.field(47, 56) * 2);
    }

    if (m_roll && std::fabs(*m_roll) > kSteepestRoll) {
        return false;
    }
    if (m_ground_speed) {
        // The change test applies only when the aircraft already has a ground speed; with 400 kt
        // known, 350 to 450 pass. The absolute limit holds either way.
        if (aircraft.has_ground_speed() &&
            std::abs(int{*m_ground_speed} - aircraft.get_ground_speed()) > kMostGroundSpeedChange) {
            return false;
        }
        if (*m_ground_speed > kHighestGroundSpeed) {
            return false;
        }
    }
    if (m_tas) {
        if (*m_tas > kHighestTrueAirspeed) {
            return false;
        }
        // Ground speed and true airspeed differ by the effect of the wind, so a gap above 120 kt
        // suggests bits that belong to another register.
        if (m_ground_speed &&
            std::abs(int{*m_ground_speed} - int{*m_tas}) > kMostGroundToAirspeedDifference) {
            return false;
        }
    }
    if (m_true_track_angle && (*m_true_track_angle < 0.0F || *m_true_track_angle > 360.0F)) {
        return false;
    }
    if (m_track_angle_rate && std::fabs(*m_track_angle_rate) >= kFastestTrackAngleRate) {
        return false;
    }
    return true;
}

// Needed before reuse: try_decode() writes only reported fields, so an old ground speed would
// otherwise be tested against a new airspeed.
void BDS50::clear() {
    m_roll.reset();
    m_true_track_angle.reset();
    m_ground_speed.reset();
    m_track_angle_rate.reset();
    m_tas.reset();
}

}  // namespace kivo::libdecode
