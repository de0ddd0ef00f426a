// Runs the GPS decoder's thread and follows the GPS time it reports.

#include "timekeeping/gps_time_supervisor.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <libcommon/monitor.h>
#include <libcommon/util_calendar.h>
#include <positioning/jetvision_positioning_decoder.h>
#include <positioning/positioning_decoder_factory.h>

#include "timekeeping/system_time_keeper.h"

namespace timekeeping {

namespace {

using kivo::positioning::PositioningDecoderBase;
using kivo::positioning::PositioningMode;

constexpr std::int64_t kDay = 86400;
// The comparison is inclusive: with an expected second of 100, a reported 98 or 102 passes and 103
// does not.
constexpr std::int64_t kTodsTolerance = 2;  // seconds
// Four stamps give three gaps to average.
constexpr std::size_t kIntervalStamps = 4;
constexpr const char* kStampFormat = "%Y-%m-%d %H:%M:%S";

std::string stamp_text(std::int64_t t) {
    return util::epoch_to_time(t, kStampFormat, 64);
}

// Division rounded down instead of toward zero, so times before 1970 fall on the right day. For -1
// / 86400 plain division gives 0 with remainder -1, and the result here is -1. The divisor must
// not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

GPSTimeSupervisor::GPSTimeSupervisor() : GPSTimeSupervisor(Seams{}) {}

GPSTimeSupervisor::GPSTimeSupervisor(Seams seams) : m_seams(std::move(seams)) {
    // Starting a day in the past keeps the value distinct from the zero time point, which
    // checkTODS reads as "reset". Before the first valid time the missing update interval already
    // makes the check fail.
    m_last_update = steady_now() - std::chrono::seconds(kDay);
    m_update_stamps.reserve(kIntervalStamps);
}

// The listener registered with the decoder captures this object, so it has to be removed and the
// thread joined before the members go away.
GPSTimeSupervisor::~GPSTimeSupervisor() {
    stop();
}

GPSTimeSupervisor::SteadyClock::time_point GPSTimeSupervisor::steady_now() const {
    return m_seams.steady_now ? m_seams.steady_now() : SteadyClock::now();
}

// Builds the decoder for the mode and hands it to start_locked. The device is used for the modes
// other than Jetvision. Throws if already started, and m_lifecycle_mutex is held throughout so
// that two starts, or a start and a stop, cannot interleave.
void GPSTimeSupervisor::start(std::string device, PositioningMode mode) {
    std::lock_guard lifecycle(m_lifecycle_mutex);
    if (m_started.load()) {
        throw std::runtime_error("Thread already started");
    }
    std::shared_ptr<PositioningDecoderBase> decoder;
    if (mode == PositioningMode::Jetvision) {
        using kivo::positioning::JetvisionPositioningDecoder;
        JetvisionPositioningDecoder::WallClock wall = m_seams.wall_seconds;
        if (!wall) {
            // A board without a real-time clock may keep a system clock a day off: once the
            // program clock is synchronised, it is the one that knows the date.
            const SystemTimeKeeper* keeper = m_seams.time_keeper != nullptr
                                                 ? m_seams.time_keeper
                                                 : &SystemTimeKeeper::getInstance();
            // The keeper is captured as a plain pointer, so it must outlive the decoder that holds
            // this function.
            wall = [keeper] { return keeper->gpsDatingSeconds(); };
        }
        decoder = std::make_shared<JetvisionPositioningDecoder>(std::move(wall));
    } else {
        decoder =
            kivo::positioning::PositioningDecoderFactory::create_decoder_from_network(mode, device);
    }
    start_locked(std::move(decoder));
}

void GPSTimeSupervisor::start(std::shared_ptr<PositioningDecoderBase> decoder) {
    std::lock_guard lifecycle(m_lifecycle_mutex);
    if (m_started.load()) {
        throw std::runtime_error("Thread already started");
    }
    start_locked(std::move(decoder));
}

// Common part of both starts; the caller holds m_lifecycle_mutex and has checked m_started. The
// decoder is published before the thread is created because processing_thread fetches it once, at
// its beginning.
void GPSTimeSupervisor::start_locked(std::shared_ptr<PositioningDecoderBase> decoder) {
    if (!decoder) {
        throw std::runtime_error("Could not instantize GPS driver");
    }
    if (m_seams.steady_now) {
        decoder->set_steady_clock(m_seams.steady_now);
    }
    // Registered before the thread runs, so the first time the decoder reports is not missed. The
    // id is kept for stop to remove the listener.
    const auto id = decoder->add_time_listener([this](tm* t) { time_callback(t); });
    {
        std::lock_guard guard(m_decoder_mutex);
        m_decoder = decoder;
        m_listener_id = id;
    }
    m_stop_flag.store(false);
    try {
        m_thread = std::jthread([this] { processing_thread(); });
    } catch (...) {
        // Without a thread, m_started stays false and stop would return early, so the listener and
        // the decoder are taken back here. A later start can then try again.
        decoder->remove_time_listener(id);
        std::lock_guard guard(m_decoder_mutex);
        m_decoder.reset();
        throw;
    }
    m_started.store(true);
}

// Ends the thread, detaches the decoder and forgets the last update. Does nothing when not
// started. It must not be called on the processing thread, which it joins. The GPS time, the day
// and the measured update interval survive a stop.
void GPSTimeSupervisor::stop() {
    std::lock_guard lifecycle(m_lifecycle_mutex);
    if (!m_started.load()) {
        return;
    }
    {
        // The flag changes under the mutex pause waits on. Otherwise the notification could fall
        // between pause testing the flag and going to sleep, and the pause would run its full
        // length.
        std::lock_guard guard(m_stop_mutex);
        m_stop_flag.store(true);
    }
    m_stop_cv.notify_all();
    std::shared_ptr<PositioningDecoderBase> decoder;
    kivo::positioning::PositioningDecoderBase::ListenerId id = 0;
    {
        // The pointer is copied out and the mutex released before the join: the thread itself
        // takes m_decoder_mutex through decoder(), so holding it here could deadlock.
        std::lock_guard guard(m_decoder_mutex);
        decoder = m_decoder;
        id = m_listener_id;
    }
    // The condition variable wakes a thread in pause, not one busy inside a decoder call, so the
    // decoder is told separately.
    decoder->interrupt();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    decoder->remove_time_listener(id);
    {
        std::lock_guard guard(m_decoder_mutex);
        m_decoder.reset();
        m_listener_id = 0;
    }
    {
        std::lock_guard guard(m_time_mutex);
        // The zero time point makes checkTODS refuse every time of day until a new valid time
        // arrives.
        m_last_update = SteadyClock::time_point{};
        m_gps_time_of_day = 0;
    }
    m_stop_flag.store(false);
    m_started.store(false);
}

// Returns true when the whole duration passed and false as soon as a stop is requested, including
// one requested before the call.
bool GPSTimeSupervisor::pause(std::chrono::milliseconds d) {
    std::unique_lock guard(m_stop_mutex);
    return !m_stop_cv.wait_for(guard, d, [this] { return m_stop_flag.load(); });
}

// Connects, feeds input while the link holds, cleans up after a lost link and connects again. The
// stop flag is tested after each step that may take long, so a stop is not followed by another
// connect or pause.
void GPSTimeSupervisor::processing_thread() {
    const auto decoder = this->decoder();
    const unsigned connect_seconds = static_cast<unsigned>(m_seams.connect_timeout.count());
    while (!m_stop_flag.load()) {
        const bool linked = decoder->connect_with_timeout(connect_seconds) == 0;
        if (m_stop_flag.load()) {
            break;
        }
        const auto link = decoder->driver();
        // A zero result from the connect is not enough: the driver must exist and report itself
        // connected before input is processed.
        if (!linked || !link || !link->is_connected()) {
            if (!pause(m_seams.retry_pause)) {
                break;
            }
            continue;
        }
        // Input is processed in slices so that the stop flag and the link state are looked at
        // between them.
        while (!m_stop_flag.load() && link->is_connected()) {
            decoder->process_input(m_seams.process_slice);
        }
        if (m_stop_flag.load()) {
            break;
        }
        // The 10 s connect time-out paces the retries.
        decoder->cleanup();
    }
    // The decoder may live on with the reader and MLAT threads: leave no link open behind.
    decoder->disconnect();
}

// Valid needs a decoder, a connected driver, a non-zero time status and the decoder's own verdict.
// Before a start and after a stop there is no decoder, so the answer is false.
bool GPSTimeSupervisor::isGPSTimeValid() const {
    const auto current = decoder();
    if (!current) {
        return false;
    }
    const auto link = current->driver();
    return link && link->is_connected() && current->time_status() != 0 && current->is_time_valid();
}

// Tells whether a time of day in seconds fits the GPS time carried forward to now, and on which
// day. The last known UTC day is returned even when the check fails.
GPSTimeSupervisor::TodsCheck GPSTimeSupervisor::checkTODS(std::uint32_t tods) const {
    const auto at = steady_now();
    std::lock_guard guard(m_time_mutex);
    TodsCheck check;
    check.utc_day = m_utc_day;
    // Unknown GPS time of day: not measured yet, never a valid time, or reset by a
    // backward jump or a stop.
    if (!m_update_interval || m_gps_time == 0 || m_gps_time_of_day < 0 ||
        m_last_update == SteadyClock::time_point{}) {
        return check;
    }
    const std::int64_t elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(at - m_last_update).count();
    // The last GPS time is advanced by the steady clock, so a step of the system clock has no
    // effect on the check.
    const std::int64_t expected = m_gps_time + elapsed;
    // Neighbouring days cover midnight. If the last time was 23:59:59 on day D and 2 s have
    // passed, 00:00:01 is expected on D+1. A tods of 1 misses by 86400 s with offset 0 and matches
    // exactly with offset 1. Candidates lie a day apart, so at most one can match.
    for (const int offset : {0, 1, -1}) {
        const std::int64_t candidate = (m_utc_day + offset) * kDay + tods;
        if (std::llabs(candidate - expected) <= kTodsTolerance) {
            check.valid = true;
            check.day_offset = offset;
            return check;
        }
    }
    return check;
}

// Leaves day_offset untouched when the time of day is not valid.
bool GPSTimeSupervisor::isTODSvalid(std::uint32_t tods, int& day_offset) const {
    const TodsCheck check = checkTODS(tods);
    if (check.valid) {
        day_offset = check.day_offset;
    }
    return check.valid;
}

std::shared_ptr<PositioningDecoderBase> GPSTimeSupervisor::decoder() const {
    std::lock_guard guard(m_decoder_mutex);
    return m_decoder;
}

// Attaches the listener to the current decoder and returns false if there is none. Nothing is
// remembered here, so a start with another decoder needs the listener added again.
bool GPSTimeSupervisor::add_time_listener(PositioningDecoderBase::TimeListener listener) {
    const auto current = decoder();
    if (!current) {
        return false;
    }
    current->add_time_listener(std::move(listener));
    return true;
}

std::int64_t GPSTimeSupervisor::gps_utc_time() const {
    std::lock_guard guard(m_time_mutex);
    return m_gps_time;
}

std::int64_t GPSTimeSupervisor::gps_utc_day() const {
    std::lock_guard guard(m_time_mutex);
    return m_utc_day;
}

std::int32_t GPSTimeSupervisor::gps_time_of_day() const {
    std::lock_guard guard(m_time_mutex);
    return m_gps_time_of_day;
}

std::optional<std::int64_t> GPSTimeSupervisor::update_interval() const {
    std::lock_guard guard(m_time_mutex);
    return m_update_interval;
}

// Takes one time report from the decoder. Unstable times are printed and leave the stored state
// alone; valid ones update it under m_time_mutex, which checkTODS also takes, so the time, day and
// stamp are seen together.
void GPSTimeSupervisor::time_callback(tm* t) {
    // timegm may normalise the structure it is given, so it works on a copy and the decoder's own
    // stays as it was.
    tm copy = *t;
    const std::int64_t secs = timegm(&copy);
    const auto current = decoder();
    if (!current || !current->is_time_valid()) {
        const bool utc = current && current->time_status() == 2;
        std::printf("[gps][w]%02d:%02d:%02d [%s,unstable]\n", t->tm_hour, t->tm_min, t->tm_sec,
                    utc ? "UTC" : "???");
        return;
    }
    const auto at = steady_now();
    std::lock_guard guard(m_time_mutex);
    if (!m_update_interval) {
        std::printf("[gps][i]%02d:%02d:%02d UTC\n", t->tm_hour, t->tm_min, t->tm_sec);
    }
    // Rounding down keeps the result within 0 to 86399: for secs = -1 the day is -1 and the time
    // of day 86399.
    m_gps_time_of_day = static_cast<std::int32_t>(secs - floor_div(secs, kDay) * kDay);
    auto& monitor = Monitor::instance().impl;
    monitor.set("gps_time_utc", secs);
    monitor.set("gps_time_utc_s", stamp_text(secs));
    // Published before m_gps_time is replaced, so this is the previous time, not the new one.
    monitor.set("gps_time_last_update", m_gps_time);
    monitor.set("gps_time_last_update_s", stamp_text(m_gps_time));
    if (m_gps_time > secs) {
        // GPS time went back: distrust it until the next valid time.
        m_last_update = SteadyClock::time_point{};
        m_gps_time_of_day = -1;
        // Zero marks the time as unknown for checkTODS and also lets the next valid time pass the
        // backward test above, whatever its value.
        m_gps_time = 0;
        return;
    }
    m_gps_time = secs;
    m_utc_day = floor_div(secs, kDay);
    m_last_update = at;
    // Stamps are collected until the interval is known, so the interval is measured once and the
    // vector does not grow beyond four entries.
    if (!m_update_interval) {
        m_update_stamps.push_back(at);
        calculateUpdateInterval();
    }
}

// Runs with m_time_mutex held by time_callback and does nothing until enough stamps are there.
void GPSTimeSupervisor::calculateUpdateInterval() {
    if (m_update_stamps.size() < kIntervalStamps) {
        return;
    }
    double sum = 0.0;
    for (std::size_t i = 1; i < m_update_stamps.size(); ++i) {
        sum += static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       m_update_stamps[i] - m_update_stamps[i - 1])
                                       .count());
    }
    const double mean = sum / static_cast<double>(m_update_stamps.size() - 1);
    m_update_stamps.clear();
    std::printf("[gps][i]Update frequency %.1lf Hz\n", 1000000.0 / mean);
    // Stored in microseconds, rounded up with one to spare. Gaps of 1,000,000, 1,000,200 and
    // 999,900 average 1,000,033.3, which is stored as 1,000,035.
    m_update_interval = static_cast<std::int64_t>(std::ceil(mean) + 1.0);
}

}  // namespace timekeeping
