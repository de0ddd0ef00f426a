#pragma once

#include <memory>

#include <sbs1tcp/config.h>
#include <tarsk/tarsk_controller.h>

namespace kivo::tarsk {

// The process's tarsk controller: fetches the shared configuration once on the calling thread,
// then makes the controller over it and starts it. Until the build has the control endpoint,
// the controller's datagrams go to the stand-in that drops them.
std::shared_ptr<TarskController> create_tarsk_controller(
    std::shared_ptr<kivo::decoder::Config> config);

}  // namespace kivo::tarsk
