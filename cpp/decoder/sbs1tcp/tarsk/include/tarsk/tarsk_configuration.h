// The receiver's tarsk settings, fetched from the service and refreshed on their own thread.

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <libcommon/clock.h>
#include <libcommon/stop_signal.h>

#include "tarsk/feed_service.h"

namespace kivo::tarsk {

// The feed endpoint that the control connection goes to.
struct TarskConfigurationNetwork {
    std::string host;
    std::uint16_t port = 0;

    friend bool operator==(const TarskConfigurationNetwork&,
                           const TarskConfigurationNetwork&) = default;
};

// Values the service sends that the feed keeps without acting on them.
struct TarskConfigurationPlace {
    float latitude = 0.0F;
    float longitude = 0.0F;
    float altitude = 0.0F;
    float max_airborne_range = 350.0F;
};

// The tarsk feed's settings for this receiver: fetched from the service with the sharing key at
// start and once a refresh period on its own thread. Shared by the controller, the endpoint
// and the statistics; the flags and ids are atomics, the endpoint a copy taken under a lock.
class TarskConfiguration {
public:
    // Refreshes never come closer than this, whatever the option says.
    static constexpr std::chrono::seconds kMinimumRefreshPeriod{60};

    // A fetch ends early once `stop` (which outlives this object) is requested. The refresh
    // period is counted in the seconds of `clock`; tests shorten them.
    TarskConfiguration(const std::string& kivo_key, std::chrono::seconds refresh_period,
                       FeedService service, const kivo::libcommon::StopSignal& stop,
                       const kivo::libcommon::Clock& clock = kivo::libcommon::steady_clock());
    ~TarskConfiguration();
    TarskConfiguration(const TarskConfiguration&) = delete;
    TarskConfiguration& operator=(const TarskConfiguration&) = delete;

    // The first fetch on the calling thread, then the periodic refresh on the worker thread.
    // Once only; later calls do nothing.
    void initialize();
    // Stops the refreshes, ends a fetch under way and joins the worker thread. Safe without
    // initialize and twice; not from the refresh callback.
    void terminate();

    // Runs on the worker thread after every refresh, also after a failed fetch; it must only
    // post work elsewhere. Safe from any thread.
    void set_refresh_callback(std::function<void()> callback);

    // One request to the service, applied by the enable rule; a transport failure or an answer
    // that is not JSON changes nothing.
    void fetch_config();

    const std::string& get_kivo_key() const { return m_kivo_key; }
    const FeedService& feed_service() const { return m_service; }
    TarskConfigurationNetwork get_network_endpoint() const;
    TarskConfigurationPlace get_place() const;
    std::chrono::steady_clock::duration refresh_period() const { return m_refresh_period; }

    bool is_enabled() const { return m_enabled.load(); }
    std::uint32_t get_legacy_radar_id() const { return m_legacy_radar_id.load(); }
    std::uint64_t get_radar_id() const { return m_radar_id.load(); }
    bool is_spare_updates_enabled() const { return m_spare_updates.load(); }

private:
    void periodic_refresh();
    void on_periodic_refresh(const boost::system::error_code& error);
    void apply_answer(std::string_view body);

    const std::string m_kivo_key;
    const std::chrono::steady_clock::duration m_refresh_period;
    const FeedService m_service;
    kivo::libcommon::StopSignal m_stopping;  // follows the caller's stop; terminate requests it
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    boost::asio::steady_timer m_refresh_timer;
    std::jthread m_worker;

    mutable std::mutex m_mutex;  // guards the three members below
    TarskConfigurationNetwork m_network;
    TarskConfigurationPlace m_place;
    std::function<void()> m_refresh_callback;

    std::atomic<bool> m_enabled{false};
    std::atomic<std::uint32_t> m_legacy_radar_id{0};
    std::atomic<std::uint64_t> m_radar_id{0};
    std::atomic<bool> m_spare_updates{false};
    std::atomic<bool> m_initialized{false};
};

}  // namespace kivo::tarsk
