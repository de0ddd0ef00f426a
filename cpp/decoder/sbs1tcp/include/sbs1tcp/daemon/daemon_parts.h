// The objects start-up brings up and the orderly stop ends, in their fixed order.

#pragma once

#include <cstdint>
#include <memory>

#include <sbs1tcp/settings/run_config.h>

namespace kivo::decoder {

class Config;

// The objects that start-up makes and starts, and the orderly stop ends, each behind the one
// call at its place in the order. Start-up calls the start operations in declaration order and
// the stop operations in declaration order. Daemon is the program's; tests put decorators and
// stand-ins behind it.
class DaemonParts {
public:
    virtual ~DaemonParts() = default;

    // Start, in this order.
    // The sign-up (false) or reconfiguration (true) wizard; its exit status.
    virtual int run_wizard(bool reconfigure, bool uat) = 0;
    // The receiver configuration step: 0, or -1 to end start-up.
    virtual int configure_receiver(kivo::sbs1tcp::AppConfig& app,
                                   kivo::sbs1tcp::ReadingContext& reading,
                                   kivo::sbs1tcp::MLATContext& mlat) = 0;
    virtual void select_debug_output() = 0;
    virtual void make_feed_objects(std::uint32_t reconfigure_period_sec) = 0;
    // When a receiver type is set: the tarsk controller, whose first configuration fetch runs
    // here, on the main thread.
    virtual void make_tarsk_controller(const std::shared_ptr<Config>& config) = 0;
    virtual void start_processing(const kivo::sbs1tcp::AppConfig& app) = 0;
    virtual void start_reader(const kivo::sbs1tcp::ReadingContext& reading) = 0;
    virtual void start_local_servers_and_mlat(kivo::sbs1tcp::MLATContext& mlat) = 0;
    // False when a stop was requested before or during it: start-up goes no further.
    virtual bool synchronise_clock_at_start() = 0;
    virtual void start_feed() = 0;
    virtual void start_raw_server() = 0;
    // The supervision loop; returns once g_working is clear.
    virtual void run_main_loop() = 0;

    // Stop, in this order.
    virtual void stop_multiplexer() = 0;
    virtual void stop_reader_and_mlat() = 0;
    // The processing thread, then the tarsk controller it hands frames to, then the legacy feed.
    virtual void stop_processing_and_feed() = 0;
    // After the processing thread, which sends to its clients.
    virtual void stop_basestation_server() = 0;
    virtual void stop_web_server() = 0;
    virtual void stop_raw_server() = 0;
    virtual void close_output_files() = 0;
};

}  // namespace kivo::decoder
