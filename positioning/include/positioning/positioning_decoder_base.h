// What every GPS decoder shares: the byte ring, the GPS state and the time listeners.

#pragma once

// What every GPS receiver decoder shares: its byte ring, its state and its time listeners.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <libcommon/cring.h>

#include "positioning/positioning_driver_interface.h"

namespace kivo::positioning {

// Collects a GPS receiver's bytes in a ring (filled on the driver's thread), parses them on
// the GPS supervisor's thread and keeps position, time, antenna and satellite status behind
// a read-write lock. Whenever a subclass decodes a time it calls the time listeners.
//
// Lock order: the read-write lock, then the byte ring's lock, then the wake-up mutex; the
// listener mutex is never held together with another lock of the decoder.
class PositioningDecoderBase {
public:
    using SteadyClock = std::chrono::steady_clock;
    using SteadyNow = std::function<SteadyClock::time_point()>;
    using TimeListener = std::function<void(tm*)>;
    using ListenerId = std::uint64_t;

    static constexpr unsigned kRingSize = 4096;

    // Signal level of one satellite and when it was last heard.
    struct SignalNoiseRatio {
        float level = 0.0f;
        SteadyClock::time_point updated{};
    };

    PositioningDecoderBase();
    virtual ~PositioningDecoderBase();
    PositioningDecoderBase(const PositioningDecoderBase&) = delete;
    PositioningDecoderBase& operator=(const PositioningDecoderBase&) = delete;

    virtual bool is_time_valid() const = 0;
    // Parses what the ring holds; runs on the supervisor's thread only.
    virtual void process_buffer() = 0;
    // Forgets protocol state on disconnect; the base keeps everything.
    virtual void clear_state() {}
    virtual std::string get_status_as_string(char sep) const;

    void set_driver(std::shared_ptr<PositioningDriverInterface> driver);
    std::shared_ptr<PositioningDriverInterface> driver() const;
    // 0 when the driver connected (it then gets the data callback), -1 otherwise.
    int connect_with_timeout(unsigned seconds);
    // Appends the bytes to the ring (the oldest are lost when it is full) and wakes
    // process_input. Called on the driver's thread.
    void positioning_data_callback(const unsigned char* data, unsigned len);
    // Parses arriving bytes until d has passed on the steady clock, or interrupt() is called.
    int process_input(std::chrono::steady_clock::duration d);
    // Ends process_input and the driver's connect wait at once, now and later.
    void interrupt();
    int disconnect();
    int cleanup();

    bool get_position_if_valid(double& lat, double& lon, double& alt) const;
    // "hh:mm:ss" of the decoded time.
    std::string get_time_as_string() const;
    tm get_time() const;
    // 0 no time yet, 1 GPS time, 2 UTC.
    int time_status() const;
    bool antenna_present() const;
    bool antenna_shorted() const;
    unsigned satellites_used() const;
    std::string decoding_status() const;
    std::map<std::uint8_t, SignalNoiseRatio> satellites() const;
    unsigned buffered_bytes() const { return m_ring.count(); }

    // Listeners run on the parsing thread, in the order added, with a copy of the UTC time.
    // Safe to call from any thread, also while listeners run.
    ListenerId add_time_listener(TimeListener listener);
    void remove_time_listener(ListenerId id);

    // For tests: the clock behind every age (validity windows, signal levels). Set it
    // before the decoder is used.
    void set_steady_clock(SteadyNow now) { m_now = std::move(now); }

    // What a receiver can report of its own position: finite, latitude within ±90 degrees,
    // longitude within ±180, altitude from -1,000 to 20,000 metres. Values outside are refused
    // where they enter, so nothing downstream converts an out-of-range number.
    static bool plausible_coordinates(double latitude, double longitude);
    static bool plausible_position(double latitude, double longitude, double altitude);

protected:
    SteadyClock::time_point now() const { return m_now ? m_now() : SteadyClock::now(); }
    // Takes one byte from the ring; false when it is empty.
    bool pop_byte(unsigned char& byte) { return m_ring.pop_for(&byte, {}) == 1; }
    void drain_ring() { m_ring.flush(); }
    void notify_time_listeners(const tm& time);
    std::string base_status_string(char sep) const;

    mutable std::shared_mutex m_lock;
    // Guarded by m_lock.
    std::uint8_t m_satellites_used = 0;
    bool m_position_valid = false;
    bool m_time_usable = false;
    bool m_antenna_shorted = false;
    bool m_antenna_present = false;
    double m_latitude = 0.0;
    double m_longitude = 0.0;
    double m_altitude = 0.0;  // metres
    tm m_time{};
    int m_time_status = 0;
    std::map<std::uint8_t, SignalNoiseRatio> m_satellite_map;
    const char* m_decoding_status = "unknown";

private:
    cring<unsigned char, kRingSize> m_ring{true};
    std::shared_ptr<PositioningDriverInterface> m_driver;
    mutable std::mutex m_driver_mutex;

    std::mutex m_wake_mutex;
    std::condition_variable m_wake_cv;
    std::atomic<bool> m_interrupted{false};

    std::mutex m_listener_mutex;
    std::vector<std::pair<ListenerId, TimeListener>> m_listeners;
    ListenerId m_next_listener_id = 1;

    SteadyNow m_now;
};

}  // namespace kivo::positioning
