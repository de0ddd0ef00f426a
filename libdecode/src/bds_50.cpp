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

bool BDS50::try_decode(std::uint64_t mb, const BDSAircraftDataProvider& aircraft) {
    const bds_detail::MbBits bits(mb);
    if (!bds_detail::fields_follow_status(bits, kFields) ||
        !bds_detail::any_status_set(bits, kFields)) {
        return false;
    }
    if (bits.bit(1)) {
        roll_ = static_cast<float>(bits.signed_field(2, 3, 11)) * (45.0F / 256.0F);
    }
    if (bits.bit(12)) {
        true_track_angle_ = bds_detail::angle_0_to_360(bits, 13, 14, 23, 90.0F / 512.0F);
    }
    if (bits.bit(24)) {
        ground_speed_ = static_cast<std::uint16_t>(bits.field(25, 34) * 2);
    }
    if (bits.bit(35)) {
        track_angle_rate_ = static_cast<float>(bits.signed_field(36, 37, 45)) * (8.0F / 256.0F);
    }
    if (bits.bit(46)) {
        tas_ = static_cast<std::uint16_t>(bits.field(47, 56) * 2);
    }

    if (roll_ && std::fabs(*roll_) > kSteepestRoll) {
        return false;
    }
    if (ground_speed_) {
        if (aircraft.has_ground_speed() &&
            std::abs(int{*ground_speed_} - aircraft.get_ground_speed()) > kMostGroundSpeedChange) {
            return false;
        }
        if (*ground_speed_ > kHighestGroundSpeed) {
            return false;
        }
    }
    if (tas_) {
        if (*tas_ > kHighestTrueAirspeed) {
            return false;
        }
        if (ground_speed_ &&
            std::abs(int{*ground_speed_} - int{*tas_}) > kMostGroundToAirspeedDifference) {
            return false;
        }
    }
    if (true_track_angle_ && (*true_track_angle_ < 0.0F || *true_track_angle_ > 360.0F)) {
        return false;
    }
    if (track_angle_rate_ && std::fabs(*track_angle_rate_) >= kFastestTrackAngleRate) {
        return false;
    }
    return true;
}

void BDS50::clear() {
    roll_.reset();
    true_track_angle_.reset();
    ground_speed_.reset();
    track_angle_rate_.reset();
    tas_.reset();
}

}  // namespace kivo::libdecode
