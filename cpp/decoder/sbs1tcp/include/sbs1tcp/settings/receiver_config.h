// The start-up step that turns options and detected hardware into the receiver settings.

#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <sbs1tcp/daemon/command_runner.h>
#include <sbs1tcp/mlat/mlat_compatibility.h>
#include <sbs1tcp/settings/run_config.h>

namespace kivo::decoder {

// What the receiver configuration step reaches besides the option store and the status monitor.
struct ReceiverConfigDependencies {
    // pgrep, rmmod, netstat and grep; null: the system's runner.
    CommandRunner* commands = nullptr;
    // Whether a path exists (the hardware families' marker files); empty: access(F_OK).
    std::function<bool(const std::string& path)> file_exists;
    // Starts the web interface; empty: nothing.
    std::function<void()> web_server_configure;
    // Hands MLAT what the receiver's timestamps are worth; empty: nothing.
    std::function<void(eMLATcompatibility)> mlat_mark_receiver_compatibility;
};

struct ReceiverConfigOptions {
    // The downlink-format counters file of the own-hardware and sorvel families.
    std::string rx_stats_path = "/tmp/stats.bin";
};

// Turns the options into the run configuration and the receiver globals, sets the status keys
// that describe it and starts the web interface. 0, or -1 when start-up must end with status
// 255: a sharing key of 1 to 5 characters, a bare --receiver, a dump1090 already running beside
// a DVB-T receiver, or an unsupported gps-mode. Main thread, before any worker starts.
int kivo_configure(kivo::sbs1tcp::AppConfig& app, kivo::sbs1tcp::ReadingContext& reading,
                   kivo::sbs1tcp::MLATContext& mlat,
                   const ReceiverConfigDependencies& dependencies = {},
                   const ReceiverConfigOptions& options = {});

// The flight-list file, the counters file and the local servers of the own-hardware and sorvel
// families; their configuration file is not saved by the web interface.
void kivo_configure_common(const ReceiverConfigOptions& options);

// The receiver branch, for a receiver setting that has a value: the automatic-updates line,
// the receiver type, name and connection string, and the local servers. False when start-up
// must end (another dump1090 runs beside a DVB-T receiver).
bool configure_receiver_setting(const std::string& setting,
                                const ReceiverConfigDependencies& dependencies);

// Whether the text is one of the receiver settings the step knows.
bool is_receiver_setting(std::string_view setting);

}  // namespace kivo::decoder
