// Tests next waypoint information replies (register 4,3) against the known ground speed.

#include "libdecode/bds_43.h"

#include <cmath>

#include "bds_bits.h"

namespace kivo::libdecode {
namespace {

using bds_detail::GovernedField;

constexpr GovernedField kFields[] = {
    {1, 3, 12},    // bearing to waypoint (sign MB 2)
    {13, 14, 25},  // time to go
    {26, 27, 42},  // distance to go
};

// How far the distance may lie from what the known ground speed covers in the time to go.
constexpr float kMostDistanceMismatchNm = 100.0F;
constexpr float kSecondsPerHour = 3600.0F;

}  // namespace

bool BDS43::try_decode(std::uint64_t mb, const BDSAircraftDataProvider& aircraft) {
    const bds_detail::MbBits bits(mb);
    if (!bds_detail::fields_follow_status(bits, kFields)) {
        return false;
    }
    if (bits.bit(1)) {
        m_bearing = static_cast<float>(bits.signed_field(2, 3, 12)) * (360.0F / 2048.0F);
    }
    if (bits.bit(13)) {
        m_time_to_go = static_cast<std::int32_t>(bits.field(14, 25) * 6);
    }
    if (bits.bit(26)) {
        m_distance_to_go = static_cast<float>(static_cast<double>(bits.field(27, 42)) * 0.1);
        if (*m_distance_to_go < static_cast<float>(m_time_to_go.value_or(0))) {
            return false;
        }
    }
    const int statuses_set = int{bits.bit(1)} + int{bits.bit(13)} + int{bits.bit(26)};
    if (statuses_set < 2 || !bits.empty(43, 56)) {
        return false;
    }
    if (!aircraft.has_true_track() || !aircraft.has_ground_speed()) {
        return false;
    }
    const std::int32_t time = m_time_to_go.value_or(0);
    const float distance = m_distance_to_go.value_or(0.0F);
    if (distance > 0.0F && time > 0) {
        const auto covered =
            static_cast<float>(static_cast<std::int64_t>(time) * aircraft.get_ground_speed()) /
            kSecondsPerHour;
        return std::fabs(covered - distance) <= kMostDistanceMismatchNm;
    }
    return true;
}

void BDS43::clear() {
    m_bearing.reset();
    m_time_to_go.reset();
    m_distance_to_go.reset();
}

}  // namespace kivo::libdecode
