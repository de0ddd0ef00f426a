// What the reader does differently for each receiver type: the driver, the connect step, the
// receiver's name and the SBS-1 radio-off step.

#pragma once

#include <memory>
#include <string>

#include <libcommon/clock.h>
#include <libcommon/stop_signal.h>
#include <sbs1tcp/receiver/receiver_driver_interface.h>
#include <sbs1tcp/settings/receiver_globals.h>
#include <sbs1tcp/settings/run_config.h>

namespace kivo::decoder {

// What a connect step works with. The Radarcape callbacks it installs refer to `reading`, which
// must outlive every get_message of the driver.
struct ReceiverConnect {
    const std::string& connection;  // the driver's connection string
    const std::string& name;        // the receiver's display name
    const kivo::sbs1tcp::ReadingContext& reading;
    const kivo::libcommon::StopSignal& stop;
    bool reduce_resolution;  // reduce-timestamp-resolution, read once when the reader starts
};

// One receiver type's row of the reader's table.
struct ReceiverPolicy {
    // The driver; its waits watch `stop`, and it reads its ages and report schedules from
    // `clock`; both must outlive it.
    std::unique_ptr<ReceiverDriverInterface> (*make)(const kivo::libcommon::StopSignal& stop,
                                                     const kivo::libcommon::Clock& clock);
    // Prints the connecting line and connects the driver that `make` built; 0 connected.
    int (*connect)(ReceiverDriverInterface& driver, const ReceiverConnect& how);
    // The radio-off message, after configuration and at the end of each connection; null when
    // the receiver has none.
    void (*radio_off)(ReceiverDriverInterface& driver) = nullptr;
    // Null: the receiver name that the configuration step set.
    const char* display_name = nullptr;
    // Whether the connect step uses reduce-timestamp-resolution.
    bool reads_timestamp_resolution = false;
};

// The row of a receiver type that has a driver (1, 2, 5, 6 and 7); null for the others.
const ReceiverPolicy* receiver_policy(ReceiverType type);

// The name in the reader's lines: the row's, else the configured one, else "unknown".
std::string receiver_display_name(const ReceiverPolicy& policy);

}  // namespace kivo::decoder
