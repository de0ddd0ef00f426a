#include "timekeeping/gps_time_supervisor.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <libcommon/monitor.h>
#include <libcommon/util_calendar.h>
#include <positioning/jetvision_positioning_decoder.h>
#include <positioning/positioning_decoder_factory.h>

namespace timekeeping {

namespace {

using kivo::positioning::PositioningDecoderBase;
using kivo::positioning::PositioningMode;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kTodsTolerance = 2;  // seconds
constexpr std::size_t kIntervalStamps = 4;
constexpr const char* kStampFormat = "%Y-%m-%d %H:%M:%S";

std::string stamp_text(std::int64_t t) {
    return util::epoch_to_time(t, kStampFormat, 64);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

GPSTimeSupervisor::GPSTimeSupervisor() : GPSTimeSupervisor(Seams{}) {}

GPSTimeSupervisor::GPSTimeSupervisor(Seams seams) : seams_(std::move(seams)) {
    last_update_ = steady_now() - std::chrono::seconds(kDay);
    update_stamps_.reserve(kIntervalStamps);
}

GPSTimeSupervisor::~GPSTimeSupervisor() {
    stop();
}

GPSTimeSupervisor::SteadyClock::time_point GPSTimeSupervisor::steady_now() const {
    return seams_.steady_now ? seams_.steady_now() : SteadyClock::now();
}

void GPSTimeSupervisor::start(std::string device, PositioningMode mode) {
    std::lock_guard lifecycle(lifecycle_mutex_);
    if (started_.load()) {
        throw std::runtime_error("Thread already started");
    }
    std::shared_ptr<PositioningDecoderBase> decoder;
    if (mode == PositioningMode::Jetvision) {
        using kivo::positioning::JetvisionPositioningDecoder;
        decoder = std::make_shared<JetvisionPositioningDecoder>(
            seams_.wall_seconds ? seams_.wall_seconds
                                : JetvisionPositioningDecoder::WallClock(
                                      JetvisionPositioningDecoder::system_wall_clock));
    } else {
        decoder =
            kivo::positioning::PositioningDecoderFactory::create_decoder_from_network(mode, device);
    }
    start_locked(std::move(decoder));
}

void GPSTimeSupervisor::start(std::shared_ptr<PositioningDecoderBase> decoder) {
    std::lock_guard lifecycle(lifecycle_mutex_);
    if (started_.load()) {
        throw std::runtime_error("Thread already started");
    }
    start_locked(std::move(decoder));
}

void GPSTimeSupervisor::start_locked(std::shared_ptr<PositioningDecoderBase> decoder) {
    if (!decoder) {
        throw std::runtime_error("Could not instantize GPS driver");
    }
    if (seams_.steady_now) {
        decoder->set_steady_clock(seams_.steady_now);
    }
    const auto id = decoder->add_time_listener([this](tm* t) { time_callback(t); });
    {
        std::lock_guard guard(decoder_mutex_);
        decoder_ = decoder;
        listener_id_ = id;
    }
    stop_flag_.store(false);
    try {
        thread_ = std::thread([this] { processing_thread(); });
    } catch (...) {
        decoder->remove_time_listener(id);
        std::lock_guard guard(decoder_mutex_);
        decoder_.reset();
        throw;
    }
    started_.store(true);
}

void GPSTimeSupervisor::stop() {
    std::lock_guard lifecycle(lifecycle_mutex_);
    if (!started_.load()) {
        return;
    }
    {
        std::lock_guard guard(stop_mutex_);
        stop_flag_.store(true);
    }
    stop_cv_.notify_all();
    std::shared_ptr<PositioningDecoderBase> decoder;
    kivo::positioning::PositioningDecoderBase::ListenerId id = 0;
    {
        std::lock_guard guard(decoder_mutex_);
        decoder = decoder_;
        id = listener_id_;
    }
    decoder->interrupt();
    if (thread_.joinable()) {
        thread_.join();
    }
    decoder->remove_time_listener(id);
    {
        std::lock_guard guard(decoder_mutex_);
        decoder_.reset();
        listener_id_ = 0;
    }
    {
        std::lock_guard guard(time_mutex_);
        last_update_ = SteadyClock::time_point{};
        gps_time_of_day_ = 0;
    }
    stop_flag_.store(false);
    started_.store(false);
}

bool GPSTimeSupervisor::pause(std::chrono::milliseconds d) {
    std::unique_lock guard(stop_mutex_);
    return !stop_cv_.wait_for(guard, d, [this] { return stop_flag_.load(); });
}

void GPSTimeSupervisor::processing_thread() {
    const auto decoder = this->decoder();
    const unsigned connect_seconds = static_cast<unsigned>(seams_.connect_timeout.count());
    while (!stop_flag_.load()) {
        const bool linked = decoder->connect_with_timeout(connect_seconds) == 0;
        if (stop_flag_.load()) {
            break;
        }
        const auto link = decoder->driver();
        if (!linked || !link || !link->is_connected()) {
            if (!pause(seams_.retry_pause)) {
                break;
            }
            continue;
        }
        while (!stop_flag_.load() && link->is_connected()) {
            decoder->process_input(seams_.process_slice);
        }
        if (stop_flag_.load()) {
            break;
        }
        // The 10 s connect time-out paces the retries.
        decoder->cleanup();
    }
    // The decoder may live on with the reader and MLAT threads: leave no link open behind.
    decoder->disconnect();
}

bool GPSTimeSupervisor::isGPSTimeValid() const {
    const auto current = decoder();
    if (!current) {
        return false;
    }
    const auto link = current->driver();
    return link && link->is_connected() && current->time_status() != 0 && current->is_time_valid();
}

GPSTimeSupervisor::TodsCheck GPSTimeSupervisor::checkTODS(std::uint32_t tods) const {
    const auto at = steady_now();
    std::lock_guard guard(time_mutex_);
    TodsCheck check;
    check.utc_day = utc_day_;
    // Unknown GPS time of day: not measured yet, never a valid time, or reset by a
    // backward jump or a stop.
    if (!update_interval_ || gps_time_ == 0 || gps_time_of_day_ < 0 ||
        last_update_ == SteadyClock::time_point{}) {
        return check;
    }
    const std::int64_t elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(at - last_update_).count();
    const std::int64_t expected = gps_time_ + elapsed;
    for (const int offset : {0, 1, -1}) {
        const std::int64_t candidate = (utc_day_ + offset) * kDay + tods;
        if (std::llabs(candidate - expected) <= kTodsTolerance) {
            check.valid = true;
            check.day_offset = offset;
            return check;
        }
    }
    return check;
}

bool GPSTimeSupervisor::isTODSvalid(std::uint32_t tods, int& day_offset) const {
    const TodsCheck check = checkTODS(tods);
    if (check.valid) {
        day_offset = check.day_offset;
    }
    return check.valid;
}

std::shared_ptr<PositioningDecoderBase> GPSTimeSupervisor::decoder() const {
    std::lock_guard guard(decoder_mutex_);
    return decoder_;
}

bool GPSTimeSupervisor::add_time_listener(PositioningDecoderBase::TimeListener listener) {
    const auto current = decoder();
    if (!current) {
        return false;
    }
    current->add_time_listener(std::move(listener));
    return true;
}

std::int64_t GPSTimeSupervisor::gps_utc_time() const {
    std::lock_guard guard(time_mutex_);
    return gps_time_;
}

std::int64_t GPSTimeSupervisor::gps_utc_day() const {
    std::lock_guard guard(time_mutex_);
    return utc_day_;
}

std::int32_t GPSTimeSupervisor::gps_time_of_day() const {
    std::lock_guard guard(time_mutex_);
    return gps_time_of_day_;
}

std::optional<std::int64_t> GPSTimeSupervisor::update_interval() const {
    std::lock_guard guard(time_mutex_);
    return update_interval_;
}

void GPSTimeSupervisor::time_callback(tm* t) {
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
    std::lock_guard guard(time_mutex_);
    if (!update_interval_) {
        std::printf("[gps][i]%02d:%02d:%02d UTC\n", t->tm_hour, t->tm_min, t->tm_sec);
    }
    gps_time_of_day_ = static_cast<std::int32_t>(secs - floor_div(secs, kDay) * kDay);
    auto& monitor = Monitor::instance().impl;
    monitor.set("gps_time_utc", secs);
    monitor.set("gps_time_utc_s", stamp_text(secs));
    monitor.set("gps_time_last_update", gps_time_);
    monitor.set("gps_time_last_update_s", stamp_text(gps_time_));
    if (gps_time_ > secs) {
        // GPS time went back: distrust it until the next valid time.
        last_update_ = SteadyClock::time_point{};
        gps_time_of_day_ = -1;
        gps_time_ = 0;
        return;
    }
    gps_time_ = secs;
    utc_day_ = floor_div(secs, kDay);
    last_update_ = at;
    if (!update_interval_) {
        update_stamps_.push_back(at);
        calculateUpdateInterval();
    }
}

void GPSTimeSupervisor::calculateUpdateInterval() {
    if (update_stamps_.size() < kIntervalStamps) {
        return;
    }
    double sum = 0.0;
    for (std::size_t i = 1; i < update_stamps_.size(); ++i) {
        sum += static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       update_stamps_[i] - update_stamps_[i - 1])
                                       .count());
    }
    const double mean = sum / static_cast<double>(update_stamps_.size() - 1);
    update_stamps_.clear();
    std::printf("[gps][i]Update frequency %.1lf Hz\n", 1000000.0 / mean);
    update_interval_ = static_cast<std::int64_t>(std::ceil(mean) + 1.0);
}

}  // namespace timekeeping
