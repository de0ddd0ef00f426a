// The run configuration start-up hands to the processing, reader and MLAT threads.

#pragma once

#include <memory>
#include <string>

#include <positioning/positioning_decoder_base.h>
#include <positioning/positioning_mode.h>

namespace timekeeping {
class GPSTimeSupervisor;
}

// The run configuration that the receiver configuration step fills from the options and that
// start-up hands to the processing, reader and MLAT threads.
namespace kivo::sbs1tcp {

struct AppConfig {
    bool offline = false;
    bool feed_enabled = false;
};

struct ReadingContext {
    bool own_hardware = false;
    bool receiver_gps = false;
    bool use_gps_time = false;
    std::shared_ptr<kivo::positioning::PositioningDecoderBase> positioning_decoder;
    kivo::positioning::PositioningMode positioning_mode =
        kivo::positioning::PositioningMode::NotConfigured;
    std::string gps_device = "127.0.0.1";
    timekeeping::GPSTimeSupervisor* gps_supervisor = nullptr;
};

struct MLATContext {
    std::shared_ptr<kivo::positioning::PositioningDecoderBase> positioning_decoder;
    // The GPS decoder comes from here while set: the reader restarts the supervisor, with a
    // new decoder, after a receiver reconnect.
    timekeeping::GPSTimeSupervisor* gps_supervisor = nullptr;
};

}  // namespace kivo::sbs1tcp
