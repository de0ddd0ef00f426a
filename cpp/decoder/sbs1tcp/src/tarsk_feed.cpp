/*
 * Builds a ready-to-use controller from the decoder's configuration, initialising the tarsk part
 * first because the controller is constructed from it.
 */
#include <sbs1tcp/tarsk_feed.h>

#include <tarsk/pending_endpoint.h>
#include <tarsk/tarsk_configuration.h>

namespace kivo::tarsk {

std::shared_ptr<TarskController> create_tarsk_controller(
    std::shared_ptr<kivo::decoder::Config> config) {
    config->get_tarsk_config()->initialize();
    auto controller = std::make_shared<TarskController>(
        config->get_tarsk_config(),
        [](ITarskControllerUpdates&) { return std::make_shared<PendingTarskEndpoint>(); });
    controller->initialize();
    return controller;
}

}  // namespace kivo::tarsk
