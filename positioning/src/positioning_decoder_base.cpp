#include "positioning/positioning_decoder_base.h"

#include <fmt/format.h>

namespace kivo::positioning {

namespace {
constexpr double kLowestAltitude = -1000.0;  // metres
constexpr double kHighestAltitude = 20000.0;
constexpr auto kIdlePoll = std::chrono::milliseconds(100);
constexpr auto kSignalLevelMaxAge = std::chrono::seconds(60);

const char* yes_no(bool value) {
    return value ? "YES" : "NO";
}
}  // namespace

PositioningDecoderBase::PositioningDecoderBase() = default;
PositioningDecoderBase::~PositioningDecoderBase() {
    // A driver shared elsewhere must not call back into a destroyed decoder.
    if (driver_) {
        driver_->register_data_callback({});
    }
}

bool PositioningDecoderBase::plausible_coordinates(double latitude, double longitude) {
    // NaN fails every comparison; infinities fail the bounds.
    return latitude >= -90.0 && latitude <= 90.0 && longitude >= -180.0 && longitude <= 180.0;
}

bool PositioningDecoderBase::plausible_position(double latitude, double longitude,
                                                double altitude) {
    return plausible_coordinates(latitude, longitude) && altitude >= kLowestAltitude &&
           altitude <= kHighestAltitude;
}

void PositioningDecoderBase::set_driver(std::shared_ptr<PositioningDriverInterface> driver) {
    std::lock_guard guard(driver_mutex_);
    driver_ = std::move(driver);
}

std::shared_ptr<PositioningDriverInterface> PositioningDecoderBase::driver() const {
    std::lock_guard guard(driver_mutex_);
    return driver_;
}

int PositioningDecoderBase::connect_with_timeout(unsigned seconds) {
    const auto link = driver();
    if (!link || interrupted_.load() ||
        !link->connect_with_timeout(std::chrono::seconds(seconds))) {
        return -1;
    }
    // The driver's reader may already run; bytes before this point are dropped.
    link->register_data_callback(
        [this](unsigned char* data, unsigned len) { positioning_data_callback(data, len); });
    return 0;
}

void PositioningDecoderBase::positioning_data_callback(const unsigned char* data, unsigned len) {
    if (len == 0 || data == nullptr) {
        return;
    }
    ring_.push(data, len);
    std::lock_guard guard(wake_mutex_);
    wake_cv_.notify_all();
}

int PositioningDecoderBase::process_input(std::chrono::steady_clock::duration d) {
    const auto deadline = SteadyClock::now() + d;
    while (!interrupted_.load() && SteadyClock::now() < deadline) {
        const auto link = driver();
        const bool linked = link && link->is_connected();
        if (linked && ring_.count() != 0) {
            process_buffer();
            continue;
        }
        // Without a link, bytes left in the ring must not turn the wait into a spin.
        std::unique_lock guard(wake_mutex_);
        const auto until = std::min(deadline, SteadyClock::now() + kIdlePoll);
        wake_cv_.wait_until(guard, until, [this, linked] {
            return interrupted_.load() || (linked && ring_.count() != 0);
        });
    }
    return 0;
}

void PositioningDecoderBase::interrupt() {
    interrupted_.store(true);
    {
        std::lock_guard guard(wake_mutex_);
        wake_cv_.notify_all();
    }
    if (const auto link = driver()) {
        link->interrupt();
    }
}

int PositioningDecoderBase::disconnect() {
    ring_.flush();
    clear_state();
    const auto link = driver();
    return link && link->disconnect() ? 0 : -1;
}

int PositioningDecoderBase::cleanup() {
    const auto link = driver();
    return link && link->cleanup() ? 0 : -1;
}

bool PositioningDecoderBase::get_position_if_valid(double& lat, double& lon, double& alt) const {
    std::shared_lock guard(lock_);
    if (position_valid_) {
        lat = latitude_;
        lon = longitude_;
        alt = altitude_;
    }
    return position_valid_;
}

std::string PositioningDecoderBase::get_time_as_string() const {
    std::shared_lock guard(lock_);
    return fmt::format("{:02d}:{:02d}:{:02d}", time_.tm_hour, time_.tm_min, time_.tm_sec);
}

tm PositioningDecoderBase::get_time() const {
    std::shared_lock guard(lock_);
    return time_;
}

int PositioningDecoderBase::time_status() const {
    std::shared_lock guard(lock_);
    return time_status_;
}

bool PositioningDecoderBase::antenna_present() const {
    std::shared_lock guard(lock_);
    return antenna_present_;
}

bool PositioningDecoderBase::antenna_shorted() const {
    std::shared_lock guard(lock_);
    return antenna_shorted_;
}

unsigned PositioningDecoderBase::satellites_used() const {
    std::shared_lock guard(lock_);
    return satellites_used_;
}

std::string PositioningDecoderBase::decoding_status() const {
    std::shared_lock guard(lock_);
    return decoding_status_;
}

std::map<std::uint8_t, PositioningDecoderBase::SignalNoiseRatio>
PositioningDecoderBase::satellites() const {
    std::shared_lock guard(lock_);
    return satellite_map_;
}

std::string PositioningDecoderBase::get_status_as_string(char sep) const {
    return base_status_string(sep);
}

std::string PositioningDecoderBase::base_status_string(char sep) const {
    const auto at = now();
    std::shared_lock guard(lock_);
    std::string text =
        fmt::format("Latitude: {:.4f}{}", static_cast<double>(static_cast<float>(latitude_)), sep);
    text += fmt::format("Longitude: {:.4f}{}", static_cast<double>(static_cast<float>(longitude_)),
                        sep);
    text += fmt::format("Altitude: {}m{}", static_cast<int>(altitude_), sep);
    text += fmt::format("Decoding status: {}{}", decoding_status_, sep);
    text += fmt::format("Antenna present: {}{}", yes_no(antenna_present_), sep);
    text += fmt::format("Antenna port shorted: {}{}", yes_no(antenna_shorted_), sep);
    text += fmt::format("Satellites used: {}{}", unsigned{satellites_used_}, sep);
    text += "Signal levels:";
    for (const auto& [number, snr] : satellite_map_) {
        if (at - snr.updated < kSignalLevelMaxAge) {
            text += fmt::format(" {:02X}={:.1f}", unsigned{number}, static_cast<double>(snr.level));
        }
    }
    return text;
}

PositioningDecoderBase::ListenerId PositioningDecoderBase::add_time_listener(
    TimeListener listener) {
    std::lock_guard guard(listener_mutex_);
    const ListenerId id = next_listener_id_++;
    listeners_.emplace_back(id, std::move(listener));
    return id;
}

void PositioningDecoderBase::remove_time_listener(ListenerId id) {
    std::lock_guard guard(listener_mutex_);
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

void PositioningDecoderBase::notify_time_listeners(const tm& time) {
    std::vector<TimeListener> current;
    {
        std::lock_guard guard(listener_mutex_);
        current.reserve(listeners_.size());
        for (const auto& entry : listeners_) {
            current.push_back(entry.second);
        }
    }
    // Each listener gets its own copy, so none sees another's changes.
    for (const auto& listener : current) {
        tm copy = time;
        listener(&copy);
    }
}

}  // namespace kivo::positioning
