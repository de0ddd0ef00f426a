// Builds the GPS decoder for a mode, over a given driver or a new TCP link.

#include "positioning/positioning_decoder_factory.h"

#include <stdexcept>

#include "positioning/positioning_nmea_decoder.h"
#include "positioning/positioning_tsip_decoder.h"
#include "positioning/tcp_driver.h"

namespace kivo::positioning {

// Picks the decoder class for the mode and hands it the driver, without connecting. NotConfigured
// and Jetvision throw, while a value outside the enumeration gives a null pointer, so callers have
// to handle both. A null driver is accepted here and makes the decoder's connect_with_timeout
// return -1.
std::shared_ptr<PositioningDecoderBase> PositioningDecoderFactory::create_decoder_custom_driver(
    PositioningMode mode, std::shared_ptr<PositioningDriverInterface> driver) {
    std::shared_ptr<PositioningDecoderBase> decoder;
    switch (mode) {
        case PositioningMode::NotConfigured:
            throw std::runtime_error("Positioning mode not configured!");
        case PositioningMode::Tsip:
            decoder = std::make_shared<PositioningTsipDecoder>();
            break;
        case PositioningMode::Nmea:
            decoder = std::make_shared<PositioningNmeaDecoder>();
            break;
        case PositioningMode::Jetvision:
            throw std::runtime_error("Jetvision driver must be created externally!");
        default:
            return nullptr;
    }
    decoder->set_driver(std::move(driver));
    return decoder;
}

// The TcpDriver is built before the mode is looked at, so a malformed device is logged even when
// the mode then throws. No socket is opened yet.
std::shared_ptr<PositioningDecoderBase> PositioningDecoderFactory::create_decoder_from_network(
    PositioningMode mode, const std::string& device) {
    return create_decoder_custom_driver(mode, std::make_shared<TcpDriver>(device));
}

}  // namespace kivo::positioning
