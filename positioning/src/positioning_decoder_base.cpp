// The GPS decoders' shared byte ring, state, status text and time listeners.

#include "positioning/positioning_decoder_base.h"

#include <fmt/format.h>

namespace kivo::positioning {

namespace {
// Bytes arrive on the driver's thread through positioning_data_callback and go into m_ring.
// process_input, run by the owner's thread, waits for them and calls the derived decoder's
// process_buffer. Decoded values sit behind m_lock, which getters take shared; the driver pointer,
// the listener list and the wake-up condition each have a mutex of their own. A driver has to be
// set before connect_with_timeout, which registers the callback that feeds the ring.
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
    if (m_driver) {
        m_driver->register_data_callback({});
    }
}

bool PositioningDecoderBase::plausible_coordinates(double latitude, double longitude) {
    // NaN fails every comparison; infinities fail the bounds.
    return latitude >= -90.0 && latitude <= 90.0 && longitude >= -180.0 && longitude <= 180.0;
}

// The limits are inclusive, and a NaN altitude fails them just as a NaN coordinate does.
bool PositioningDecoderBase::plausible_position(double latitude, double longitude,
                                                double altitude) {
    return plausible_coordinates(latitude, longitude) && altitude >= kLowestAltitude &&
           altitude <= kHighestAltitude;
}

void PositioningDecoderBase::set_driver(std::shared_ptr<PositioningDriverInterface> driver) {
    std::lock_guard guard(m_driver_mutex);
    m_driver = std::move(driver);
}

// Returns a copy of the shared pointer, so callers use the driver after the mutex is released. A
// long connect therefore doesn't block interrupt(), and the driver stays alive until the call on
// it ends.
std::shared_ptr<PositioningDriverInterface> PositioningDecoderBase::driver() const {
    std::lock_guard guard(m_driver_mutex);
    return m_driver;
}

int PositioningDecoderBase::connect_with_timeout(unsigned seconds) {
    const auto link = driver();
    if (!link || m_interrupted.load() ||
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
    m_ring.push(data, len);
    // The push comes before this lock. A waiter holding m_wake_mutex either sees the new count in
    // its predicate or is already waiting when the notification comes, so no wake-up is lost.
    std::lock_guard guard(m_wake_mutex);
    m_wake_cv.notify_all();
}

// Runs for the whole of d unless interrupted, decoding whenever the link is up and bytes are
// there. It returns 0 in either case, so a caller can't tell a timeout from an interrupt by the
// result.
int PositioningDecoderBase::process_input(std::chrono::steady_clock::duration d) {
    const auto deadline = SteadyClock::now() + d;
    while (!m_interrupted.load() && SteadyClock::now() < deadline) {
        const auto link = driver();
        const bool linked = link && link->is_connected();
        if (linked && m_ring.count() != 0) {
            process_buffer();
            continue;
        }
        // Without a link, bytes left in the ring must not turn the wait into a spin.
        std::unique_lock guard(m_wake_mutex);
        // The link state is sampled once per pass and captured by value. Capping each wait at
        // kIdlePoll means a link that comes up or drops is noticed within about 100 ms, even if
        // nobody notifies.
        const auto until = std::min(deadline, SteadyClock::now() + kIdlePoll);
        m_wake_cv.wait_until(guard, until, [this, linked] {
            return m_interrupted.load() || (linked && m_ring.count() != 0);
        });
    }
    return 0;
}

void PositioningDecoderBase::interrupt() {
    // The flag is set before the notification so that a woken process_input sees it. The driver is
    // interrupted last, which also ends a connect or read blocked inside it.
    m_interrupted.store(true);
    {
        std::lock_guard guard(m_wake_mutex);
        m_wake_cv.notify_all();
    }
    if (const auto link = driver()) {
        link->interrupt();
    }
}

int PositioningDecoderBase::disconnect() {
    m_ring.flush();
    clear_state();
    const auto link = driver();
    // Yields 0 when a driver is set and its disconnect() reports success, otherwise -1.
    return link && link->disconnect() ? 0 : -1;
}

int PositioningDecoderBase::cleanup() {
    const auto link = driver();
    return link && link->cleanup() ? 0 : -1;
}

// The three outputs are written under one lock, so they belong to the same fix. Without a valid
// position they keep whatever the caller put in them.
bool PositioningDecoderBase::get_position_if_valid(double& lat, double& lon, double& alt) const {
    std::shared_lock guard(m_lock);
    if (m_position_valid) {
        lat = m_latitude;
        lon = m_longitude;
        alt = m_altitude;
    }
    return m_position_valid;
}

std::string PositioningDecoderBase::get_time_as_string() const {
    std::shared_lock guard(m_lock);
    return fmt::format("{:02d}:{:02d}:{:02d}", m_time.tm_hour, m_time.tm_min, m_time.tm_sec);
}

tm PositioningDecoderBase::get_time() const {
    std::shared_lock guard(m_lock);
    return m_time;
}

int PositioningDecoderBase::time_status() const {
    std::shared_lock guard(m_lock);
    return m_time_status;
}

bool PositioningDecoderBase::antenna_present() const {
    std::shared_lock guard(m_lock);
    return m_antenna_present;
}

bool PositioningDecoderBase::antenna_shorted() const {
    std::shared_lock guard(m_lock);
    return m_antenna_shorted;
}

unsigned PositioningDecoderBase::satellites_used() const {
    std::shared_lock guard(m_lock);
    return m_satellites_used;
}

std::string PositioningDecoderBase::decoding_status() const {
    std::shared_lock guard(m_lock);
    return m_decoding_status;
}

std::map<std::uint8_t, PositioningDecoderBase::SignalNoiseRatio>
PositioningDecoderBase::satellites() const {
    std::shared_lock guard(m_lock);
    return m_satellite_map;
}

std::string PositioningDecoderBase::get_status_as_string(char sep) const {
    return base_status_string(sep);
}

// The text ends after the signal levels with no separator, so a derived class that appends more
// has to add one first.
std::string PositioningDecoderBase::base_status_string(char sep) const {
    const auto at = now();
    std::shared_lock guard(m_lock);
    std::string text =
        fmt::format("Latitude: {:.4f}{}", static_cast<double>(static_cast<float>(m_latitude)), sep);
    text += fmt::format("Longitude: {:.4f}{}", static_cast<double>(static_cast<float>(m_longitude)),
                        sep);
    // The cast cuts towards zero: 304.8 m is shown as 304m.
    text += fmt::format("Altitude: {}m{}", static_cast<int>(m_altitude), sep);
    text += fmt::format("Decoding status: {}{}", m_decoding_status, sep);
    text += fmt::format("Antenna present: {}{}", yes_no(m_antenna_present), sep);
    text += fmt::format("Antenna port shorted: {}{}", yes_no(m_antenna_shorted), sep);
    text += fmt::format("Satellites used: {}{}", unsigned{m_satellites_used}, sep);
    text += "Signal levels:";
    for (const auto& [number, snr] : m_satellite_map) {
        // Levels 60 seconds old or older are left out of the text but stay in the map. A fresh
        // entry for satellite 31 at 42.5 is shown as " 1F=42.5".
        if (at - snr.updated < kSignalLevelMaxAge) {
            text += fmt::format(" {:02X}={:.1f}", unsigned{number}, static_cast<double>(snr.level));
        }
    }
    return text;
}

PositioningDecoderBase::ListenerId PositioningDecoderBase::add_time_listener(
    TimeListener listener) {
    std::lock_guard guard(m_listener_mutex);
    // Ids count upwards and aren't reused after a removal, so a stale id can't remove a newer
    // listener.
    const ListenerId id = m_next_listener_id++;
    m_listeners.emplace_back(id, std::move(listener));
    return id;
}

void PositioningDecoderBase::remove_time_listener(ListenerId id) {
    std::lock_guard guard(m_listener_mutex);
    std::erase_if(m_listeners, [id](const auto& entry) { return entry.first == id; });
}

void PositioningDecoderBase::notify_time_listeners(const tm& time) {
    // Listeners run from a copy of the list with the mutex released, so they may add or remove
    // listeners themselves. One removed by another thread after the copy is made can still be
    // called once more.
    std::vector<TimeListener> current;
    {
        std::lock_guard guard(m_listener_mutex);
        current.reserve(m_listeners.size());
        for (const auto& entry : m_listeners) {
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
