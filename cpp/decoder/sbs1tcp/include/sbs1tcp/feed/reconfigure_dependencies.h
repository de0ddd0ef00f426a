// Where an applied feed configuration is delivered besides the flags and the sender.

#pragma once

#include <functional>
#include <memory>

#include <sbs1tcp/daemon/daemon_clock.h>

class cjsonnode;
namespace kivo::libcommon {
class ISimpleHttpClient;
class StopSignal;
}  // namespace kivo::libcommon

namespace kivo::decoder {

// Where the configuration goes besides the feed flags, the status keys and the legacy sender,
// and the client it is fetched with. An empty hand-off is skipped; the client is required.
struct ReconfigureDependencies {
    // The processing thread's posting call (ground, latitude, longitude, airborne range,
    // surface range, altitude, fixes before relative decoding, global decoding only).
    std::function<void(bool, float, float, float, float, float, unsigned int, bool)>
        processing_configure_decoder;
    // The MLAT client's; null when the configuration has no "mlat" object.
    std::function<void(cjsonnode*)> mlat_configure;
    // The processing thread's decoder's airport list.
    std::function<void(double, double)> add_airport;
    std::function<void()> commit_airports;
    // The coverage statistics (feed id, type letter, start).
    std::function<void(const char*, char, bool)> enable_stats;
    // The configuration service's client, with the HTTP time-out, whose transfers end when stop
    // is requested.
    std::function<std::unique_ptr<kivo::libcommon::ISimpleHttpClient>(
        const kivo::libcommon::StopSignal& stop, std::chrono::seconds timeout)>
        make_http_client;
    // The period, the back-off and the period thread's ticks run on its seconds. Never null; it
    // must outlive the threads.
    const DaemonClock* clock = &system_daemon_clock();
    // A further stop request the threads follow (the process's); may be null.
    const kivo::libcommon::StopSignal* outer_stop = nullptr;
};

}  // namespace kivo::decoder
