#pragma once

#include <cstdint>
#include <string>

#include <sbs1tcp/run_config.h>

namespace kivo::decoder {

// The objects that start-up makes and starts, and the orderly stop ends, each behind the one
// call at its place in the order. Start-up calls the start operations in declaration order and
// the stop operations in declaration order; every stop operation must be safe when its start
// never ran.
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
    virtual void start_processing(const kivo::sbs1tcp::AppConfig& app) = 0;
    virtual void start_reader(const kivo::sbs1tcp::ReadingContext& reading) = 0;
    virtual void start_local_servers_and_mlat(kivo::sbs1tcp::MLATContext& mlat) = 0;
    virtual void synchronise_clock_at_start() = 0;
    virtual void start_feed() = 0;
    virtual void start_raw_server() = 0;
    // The supervision loop; returns once g_working is clear.
    virtual void run_main_loop() = 0;

    // Stop, in this order.
    virtual void stop_multiplexer() = 0;
    virtual void stop_reader_and_mlat() = 0;
    virtual void stop_processing_and_feed() = 0;
    // After the processing thread, which sends to its clients.
    virtual void stop_basestation_server() = 0;
    virtual void stop_web_server() = 0;
    virtual void stop_raw_server() = 0;
    virtual void close_output_files() = 0;
};

// The parts this build has: the local servers and the choice of the local output. The other
// objects are not part of it yet: their operations do nothing, except that the main loop waits
// for the stop and the wizard reports that it is missing.
class PendingDaemonParts : public DaemonParts {
public:
    int run_wizard(bool reconfigure, bool uat) override;
    int configure_receiver(kivo::sbs1tcp::AppConfig&, kivo::sbs1tcp::ReadingContext&,
                           kivo::sbs1tcp::MLATContext&) override {
        return 0;
    }
    void select_debug_output() override;
    void make_feed_objects(std::uint32_t) override {}
    void start_processing(const kivo::sbs1tcp::AppConfig&) override {}
    void start_reader(const kivo::sbs1tcp::ReadingContext&) override {}
    void start_local_servers_and_mlat(kivo::sbs1tcp::MLATContext& mlat) override;
    void synchronise_clock_at_start() override {}
    void start_feed() override {}
    void start_raw_server() override;
    void run_main_loop() override;

    void stop_multiplexer() override;
    void stop_reader_and_mlat() override {}
    void stop_processing_and_feed() override {}
    void stop_basestation_server() override;
    void stop_web_server() override {}
    void stop_raw_server() override;
    void close_output_files() override {}
};

}  // namespace kivo::decoder
