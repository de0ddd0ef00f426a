// Takes GPS time and position from the records a Radarcape receiver sends in its frame stream.

#pragma once

// The Radarcape's built-in GPS decoder.

#include <cstdint>
#include <functional>

#include "positioning/positioning_decoder_base.h"

namespace kivo::positioning {

// The Radarcape's built-in GPS: the reader thread hands over the status, time-of-day and
// position records of the receiver's Beast stream; the time listeners run on the GPS
// supervisor's thread, woken through the byte ring.
class JetvisionPositioningDecoder : public PositioningDecoderBase {
public:
    // Wall-clock seconds since the epoch; gives the date of a receiver time of day.
    using WallClock = std::function<std::int64_t()>;

    static std::int64_t system_wall_clock();

    explicit JetvisionPositioningDecoder(WallClock wall_clock = system_wall_clock);
    ~JetvisionPositioningDecoder() override = default;

    // From a receiver status record: GPS fix, UTC time, antenna OK, and the signed deviation.
    void update_gps_status(bool fix, bool utc, bool antenna_ok, signed char deviation);
    // From a GPS record the reader found in range.
    void update_gps_info(float latitude, float longitude, float altitude_feet);
    // The receiver's UTC time as seconds of the day.
    void update_time_of_day(unsigned time_of_day);

    bool is_time_valid() const override;
    void process_buffer() override;

    // The UTC time of a receiver time of day: on the day that puts it within 12 hours of
    // wall_seconds, so a stamp just after midnight is not taken a day back, nor one just
    // before it a day ahead.
    static std::int64_t date_time_of_day(unsigned time_of_day, std::int64_t wall_seconds);

private:
    WallClock m_wall_clock;
    // Guarded by the base's lock.
    SteadyClock::time_point m_status_time{};
    SteadyClock::time_point m_info_time{};
    SteadyClock::time_point m_time_of_day_time{};
    // Counts times of day, and the last one the listeners were given.
    std::uint64_t m_time_of_day_count = 0;
    std::uint64_t m_dispatched_count = 0;
    bool m_time_valid = false;
    std::int32_t m_good_status_count = 0;
};

}  // namespace kivo::positioning
