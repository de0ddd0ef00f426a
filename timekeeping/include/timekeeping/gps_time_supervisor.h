// Keeps the GPS receiver running and tells whether receiver times agree with GPS time.

#pragma once

// The GPS time supervisor.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <positioning/positioning_decoder_base.h>
#include <positioning/positioning_mode.h>

namespace timekeeping {

class SystemTimeKeeper;

// Owns the GPS receiver's decoder, keeps it connected and fed on a thread of its own, and
// follows the GPS time it reports, so the reader thread can tell whether a receiver time of
// day agrees with GPS time and on which UTC day it falls.
class GPSTimeSupervisor {
public:
    using SteadyClock = std::chrono::steady_clock;

    // What the supervisor's behaviour rests on; the defaults are the production values.
    struct Seams {
        // Behind every age: the time since the last GPS time.
        std::function<SteadyClock::time_point()> steady_now;
        // Wall-clock seconds since the epoch that date a Radarcape time of day; empty: the
        // time keeper's dating seconds (its program time once synchronised, while the system
        // clock's jumps since the last synchronisation add up to less than half a day either
        // way; else the system clock).
        std::function<std::int64_t()> wall_seconds;
        const SystemTimeKeeper* time_keeper = nullptr;  // null: the process's
        std::chrono::seconds connect_timeout{10};
        std::chrono::milliseconds retry_pause{1000};
        std::chrono::milliseconds process_slice{1000};
    };

    // Whether a receiver time of day agrees with GPS time: the frame lies on UTC day
    // utc_day + day_offset (day_offset -1, 0 or +1 across midnight).
    struct TodsCheck {
        bool valid = false;
        int day_offset = 0;
        std::int64_t utc_day = 0;
    };

    GPSTimeSupervisor();
    explicit GPSTimeSupervisor(Seams seams);
    // Stops the thread if it still runs.
    ~GPSTimeSupervisor();
    GPSTimeSupervisor(const GPSTimeSupervisor&) = delete;
    GPSTimeSupervisor& operator=(const GPSTimeSupervisor&) = delete;

    // Makes the decoder for the mode (the Radarcape decoder for Jetvision, else TSIP or NMEA
    // over TCP to the device text) and starts the thread. Throws std::runtime_error
    // "Thread already started", "Could not instantize GPS driver" or the factory's error;
    // after a failure the supervisor is not started and can be started again.
    void start(std::string device, kivo::positioning::PositioningMode mode);
    // The same with a decoder made by the caller.
    void start(std::shared_ptr<kivo::positioning::PositioningDecoderBase> decoder);
    // Ends the thread at once (a connect in progress is cut short), closes the link and
    // drops the decoder. Safe when not started, twice, and from two threads.
    void stop();

    bool isGPSTimeValid() const;
    TodsCheck checkTODS(std::uint32_t tods) const;
    // checkTODS's validity and day offset; the offset refers to gps_utc_day() at the
    // moment of the call, so a caller that also needs the day should use checkTODS.
    bool isTODSvalid(std::uint32_t tods, int& day_offset) const;

    // The decoder while started (shared with the reader and MLAT threads), else empty.
    std::shared_ptr<kivo::positioning::PositioningDecoderBase> decoder() const;
    // Adds a time listener to the running decoder; false when there is none.
    bool add_time_listener(kivo::positioning::PositioningDecoderBase::TimeListener listener);

    // The last valid GPS time (seconds since the epoch, 0 none or after a backward jump)
    // and its UTC day number.
    std::int64_t gps_utc_time() const;
    std::int64_t gps_utc_day() const;
    // Seconds of day of the last valid GPS time; -1 after a backward jump.
    std::int32_t gps_time_of_day() const;
    // Microseconds, from the first four valid GPS times; empty until measured. 64-bit: times
    // 36 minutes apart already pass 2^31 microseconds.
    std::optional<std::int64_t> update_interval() const;
    bool started() const { return m_started.load(); }

    // The time listener registered on the decoder; runs on the supervisor's thread.
    void time_callback(tm* t);

private:
    void calculateUpdateInterval();
    void start_locked(std::shared_ptr<kivo::positioning::PositioningDecoderBase> decoder);
    void processing_thread();
    bool pause(std::chrono::milliseconds d);
    SteadyClock::time_point steady_now() const;

    Seams m_seams;
    std::mutex m_lifecycle_mutex;  // serialises start and stop
    std::atomic<bool> m_stop_flag{false};
    std::atomic<bool> m_started{false};
    std::mutex m_stop_mutex;
    std::condition_variable m_stop_cv;

    mutable std::mutex m_decoder_mutex;
    std::shared_ptr<kivo::positioning::PositioningDecoderBase> m_decoder;
    kivo::positioning::PositioningDecoderBase::ListenerId m_listener_id = 0;
    std::jthread m_thread;

    // The GPS time state, written by the supervisor's thread and read by the reader.
    mutable std::mutex m_time_mutex;
    SteadyClock::time_point m_last_update;
    std::int64_t m_gps_time = 0;
    std::int32_t m_gps_time_of_day = 0;
    std::int64_t m_utc_day = 0;
    std::optional<std::int64_t> m_update_interval;
    std::vector<SteadyClock::time_point> m_update_stamps;
};

}  // namespace timekeeping
