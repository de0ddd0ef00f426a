// Sets up and starts the tarsk feed from the shared configuration.

#pragma once

#include <memory>

#include <sbs1tcp/settings/config.h>
#include <tarsk/tarsk_controller.h>
#include <tarsk/tarsk_endpoint.h>

namespace kivo::tarsk {

// The endpoint's buffer folder, save interval and limits from the shared configuration, with
// the program clock naming the buffer files.
TarskEndpointSettings tarsk_endpoint_settings(const kivo::decoder::Config& config);

// The process's tarsk controller: fetches the shared configuration once on the calling thread,
// then makes the controller with its control endpoint and starts it.
std::shared_ptr<TarskController> create_tarsk_controller(
    std::shared_ptr<kivo::decoder::Config> config);

}  // namespace kivo::tarsk
