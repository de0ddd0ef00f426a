// Builds the GPS decoder that the configured GPS mode asks for.

#pragma once

// Builds the GPS decoder the gps-mode setting chooses.

#include <memory>
#include <string>

#include "positioning/positioning_decoder_base.h"
#include "positioning/positioning_driver_interface.h"
#include "positioning/positioning_mode.h"

namespace kivo::positioning {

class PositioningDecoderFactory {
public:
    // TSIP or NMEA over the given driver. Throws std::runtime_error for NotConfigured and
    // Jetvision (made by the caller, it has no byte stream); empty for an unknown mode.
    static std::shared_ptr<PositioningDecoderBase> create_decoder_custom_driver(
        PositioningMode mode, std::shared_ptr<PositioningDriverInterface> driver);
    // The same over a new TcpDriver for the device text.
    static std::shared_ptr<PositioningDecoderBase> create_decoder_from_network(
        PositioningMode mode, const std::string& device);
};

}  // namespace kivo::positioning
