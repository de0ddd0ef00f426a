// Sets up and starts the tarsk feed from the shared configuration.

#pragma once

#include <memory>

#include <sbs1tcp/daemon/daemon_clock.h>
#include <sbs1tcp/settings/config.h>
#include <tarsk/tarsk_controller.h>
#include <tarsk/tarsk_endpoint.h>

namespace kivo::tarsk {

// The endpoint's buffer folder, save interval and limits from the shared configuration, with
// the clock's program time naming the buffer files and its seconds timing the endpoint. The
// clock must outlive the endpoint.
TarskEndpointSettings tarsk_endpoint_settings(const kivo::decoder::Config& config,
                                              const kivo::decoder::DaemonClock& clock);

// The process's tarsk controller: fetches the shared configuration once on the calling thread,
// then makes the controller with its control endpoint and starts it. The clock must outlive
// the controller.
std::shared_ptr<TarskController> create_tarsk_controller(
    std::shared_ptr<kivo::decoder::Config> config,
    const kivo::decoder::DaemonClock& clock = kivo::decoder::system_daemon_clock());

}  // namespace kivo::tarsk
