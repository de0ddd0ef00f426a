// Builds the tarsk endpoint from the shared configuration and starts its controller.

#include <sbs1tcp/feed/tarsk_feed.h>

#include <libcommon/stop_signal.h>
#include <tarsk/tarsk_configuration.h>
#include <tarsk/tarsk_endpoint.h>

namespace kivo::tarsk {

// The settings keep the clock's address, twice as a pointer and once inside the time function, so
// the clock must outlive every endpoint built from them.
TarskEndpointSettings tarsk_endpoint_settings(const kivo::decoder::Config& config,
                                              const kivo::decoder::DaemonClock& clock) {
    TarskEndpointSettings settings;
    settings.clock = &clock;
    settings.buffer.base_directory = config.raw_base_path;
    settings.buffer.save_interval = std::chrono::seconds(config.offline_buffer_save_interval_sec);
    settings.buffer.max_size_mb = config.offline_buffer_max_size_mb;
    settings.buffer.min_available_space_mb = config.offline_buffer_min_available_space_mb;
    settings.buffer.now_seconds = [&clock] { return clock.program_seconds(); };
    settings.buffer.clock = &clock;
    return settings;
}

// The factory function holds its own shared references to the configuration, which stays alive as
// long as the controller may build endpoints. The clock is only referred to and must outlive the
// controller. The buffer settings are read when the factory runs, not when it is created.
std::shared_ptr<TarskController> create_tarsk_controller(
    std::shared_ptr<kivo::decoder::Config> config, const kivo::decoder::DaemonClock& clock) {
    // The tarsk configuration is initialized before the controller receives it.
    config->get_tarsk_config()->initialize();
    const auto configuration = config->get_tarsk_config();
    auto controller = std::make_shared<TarskController>(
        configuration,
        [config, configuration, &clock](ITarskControllerUpdates& updates) {
            return std::make_shared<TarskEndpoint>(updates, configuration,
                                                   kivo::libcommon::process_stop(),
                                                   tarsk_endpoint_settings(*config, clock));
        },
        TarskController::Dependencies{&clock});
    // The controller is returned already initialized, so callers need no further call.
    controller->initialize();
    return controller;
}

}  // namespace kivo::tarsk
