// Decides when a Radarcape's GPS time and position can be trusted, and dates its time of day.

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "positioning/jetvision_positioning_decoder.h"

namespace kivo::positioning {

namespace {
// Turns the receiver's status, position and time-of-day records into the shared GPS state.
// Position and time count as valid only against a recent status record, and time also needs a run
// of steady ones. The update methods store their values under the base's lock; a time of day also
// puts a byte in the ring, which wakes the supervisor's thread. There process_buffer expires an
// old position and passes a new time to the listeners.
constexpr auto kSteadyStatusGap = std::chrono::seconds(5);
constexpr auto kPositionMaxAge = std::chrono::seconds(10);
constexpr auto kTimeValidFor = std::chrono::seconds(2);
constexpr int kMaxDeviation = 12;
constexpr std::int32_t kSteadyStatusesNeeded = 10;
constexpr std::uint8_t kNominalSatellites = 3;
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kHalfDay = kDay / 2;

// Rounds towards minus infinity, where plain division rounds towards zero: -1 over 86400 gives -1,
// not 0.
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
    : m_wall_clock(std::move(wall_clock)) {
    // The dummy reports a connection and delivers nothing, which leaves the ring to the wake-up
    // bytes of update_time_of_day.
    set_driver(std::make_shared<JetvisionPositioningDummyDriver>());
}

std::int64_t JetvisionPositioningDecoder::date_time_of_day(unsigned time_of_day,
                                                           std::int64_t wall_seconds) {
    const std::int64_t tod = time_of_day;
    // Adding half a day before flooring picks the nearest day. For wall time 86390 and time of day
    // 5, 129585 / 86400 floors to 1, so the result is 86405: 15 seconds ahead, not a day back.
    const std::int64_t day = floor_div(wall_seconds - tod + kHalfDay, kDay);
    return day * kDay + tod;
}

void JetvisionPositioningDecoder::update_gps_status(bool fix, bool utc, bool antenna_ok,
                                                    signed char deviation) {
    const auto at = now();
    std::unique_lock guard(m_lock);
    m_satellites_used = fix ? kNominalSatellites : 0;  // the record carries no count
    m_antenna_present = antenna_ok;
    m_antenna_shorted = !antenna_ok;
    m_time_status = utc ? 2 : 0;
    const auto gap = at - m_status_time;
    m_status_time = at;
    // One late or deviating record restarts the count at 0, so the ten that update_time_of_day
    // asks for must come in a row.
    if (gap < kSteadyStatusGap && std::abs(int{deviation}) <= kMaxDeviation) {
        ++m_good_status_count;
    } else {
        m_good_status_count = 0;
    }
}

void JetvisionPositioningDecoder::update_gps_info(float latitude, float longitude,
                                                  float altitude_feet) {
    const float altitude = altitude_feet * 0.3048f;
    if (!plausible_position(latitude, longitude, altitude)) {
        return;  // the record is dropped as if it never came
    }
    const auto at = now();
    std::unique_lock guard(m_lock);
    m_latitude = latitude;
    m_longitude = longitude;
    m_altitude = altitude;
    m_info_time = at;
    m_position_valid = at - m_status_time <= kPositionMaxAge && m_satellites_used > 2 &&
                       m_antenna_present && !m_antenna_shorted;
}

void JetvisionPositioningDecoder::update_time_of_day(unsigned time_of_day) {
    const std::time_t t = static_cast<std::time_t>(date_time_of_day(time_of_day, m_wall_clock()));
    const auto at = now();
    std::unique_lock guard(m_lock);
    m_time_of_day_time = at;
    ++m_time_of_day_count;
    tm broken{};
    if (gmtime_r(&t, &broken) != nullptr) {
        m_time = broken;
    }
    // Decided once, on arrival; is_time_valid only adds the age limit of two seconds.
    m_time_valid = m_satellites_used > 2 && m_time_status == 2 &&
                   m_time_of_day_time - m_status_time < kSteadyStatusGap &&
                   m_good_status_count >= kSteadyStatusesNeeded;
    // Wakes the supervisor's thread, which runs the listeners.
    const unsigned char wake = 1;
    positioning_data_callback(&wake, 1);
}

bool JetvisionPositioningDecoder::is_time_valid() const {
    const auto at = now();
    std::shared_lock guard(m_lock);
    return m_time_valid && at - m_time_of_day_time < kTimeValidFor;
}

void JetvisionPositioningDecoder::process_buffer() {
    // Drained before the counts are compared, so a time of day arriving later leaves its byte to
    // start another pass.
    drain_ring();
    const auto at = now();
    bool new_time = false;
    tm time{};
    {
        std::unique_lock guard(m_lock);
        if (at - m_info_time > kPositionMaxAge) {
            m_position_valid = false;
        }
        // Several times of day since the last pass give one call, with the newest.
        new_time = m_time_of_day_count != m_dispatched_count;
        m_dispatched_count = m_time_of_day_count;
        time = m_time;
    }
    if (new_time) {
        notify_time_listeners(time);
    }
}

}  // namespace kivo::positioning
