#include <chrono>
#include <cstdlib>
#include <ctime>

#include "positioning/jetvision_positioning_decoder.h"

namespace kivo::positioning {

namespace {
constexpr auto kSteadyStatusGap = std::chrono::seconds(5);
constexpr auto kPositionMaxAge = std::chrono::seconds(10);
constexpr auto kTimeValidFor = std::chrono::seconds(2);
constexpr int kMaxDeviation = 12;
constexpr std::int32_t kSteadyStatusesNeeded = 10;
constexpr std::uint8_t kNominalSatellites = 3;
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kHalfDay = kDay / 2;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
}  // namespace

std::int64_t JetvisionPositioningDecoder::system_wall_clock() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

JetvisionPositioningDecoder::JetvisionPositioningDecoder(WallClock wall_clock)
    : wall_clock_(std::move(wall_clock)) {
    set_driver(std::make_shared<JetvisionPositioningDummyDriver>());
}

std::int64_t JetvisionPositioningDecoder::date_time_of_day(unsigned time_of_day,
                                                           std::int64_t wall_seconds) {
    const std::int64_t tod = time_of_day;
    const std::int64_t day = floor_div(wall_seconds - tod + kHalfDay, kDay);
    return day * kDay + tod;
}

void JetvisionPositioningDecoder::update_gps_status(bool fix, bool utc, bool antenna_ok,
                                                    signed char deviation) {
    const auto at = now();
    std::unique_lock guard(lock_);
    satellites_used_ = fix ? kNominalSatellites : 0;  // the record carries no count
    antenna_present_ = antenna_ok;
    antenna_shorted_ = !antenna_ok;
    time_status_ = utc ? 2 : 0;
    const auto gap = at - status_time_;
    status_time_ = at;
    if (gap < kSteadyStatusGap && std::abs(int{deviation}) <= kMaxDeviation) {
        ++good_status_count_;
    } else {
        good_status_count_ = 0;
    }
}

void JetvisionPositioningDecoder::update_gps_info(float latitude, float longitude,
                                                  float altitude_feet) {
    const float altitude = altitude_feet * 0.3048f;
    if (!plausible_position(latitude, longitude, altitude)) {
        return;  // the record is dropped as if it never came
    }
    const auto at = now();
    std::unique_lock guard(lock_);
    latitude_ = latitude;
    longitude_ = longitude;
    altitude_ = altitude;
    info_time_ = at;
    position_valid_ = at - status_time_ <= kPositionMaxAge && satellites_used_ > 2 &&
                      antenna_present_ && !antenna_shorted_;
}

void JetvisionPositioningDecoder::update_time_of_day(unsigned time_of_day) {
    const std::time_t t = static_cast<std::time_t>(date_time_of_day(time_of_day, wall_clock_()));
    const auto at = now();
    std::unique_lock guard(lock_);
    time_of_day_time_ = at;
    ++time_of_day_count_;
    tm broken{};
    if (gmtime_r(&t, &broken) != nullptr) {
        time_ = broken;
    }
    time_valid_ = satellites_used_ > 2 && time_status_ == 2 &&
                  time_of_day_time_ - status_time_ < kSteadyStatusGap &&
                  good_status_count_ >= kSteadyStatusesNeeded;
    // Wakes the supervisor's thread, which runs the listeners.
    const unsigned char wake = 1;
    positioning_data_callback(&wake, 1);
}

bool JetvisionPositioningDecoder::is_time_valid() const {
    const auto at = now();
    std::shared_lock guard(lock_);
    return time_valid_ && at - time_of_day_time_ < kTimeValidFor;
}

void JetvisionPositioningDecoder::process_buffer() {
    drain_ring();
    const auto at = now();
    bool new_time = false;
    tm time{};
    {
        std::unique_lock guard(lock_);
        if (at - info_time_ > kPositionMaxAge) {
            position_valid_ = false;
        }
        new_time = time_of_day_count_ != dispatched_count_;
        dispatched_count_ = time_of_day_count_;
        time = time_;
    }
    if (new_time) {
        notify_time_listeners(time);
    }
}

}  // namespace kivo::positioning
