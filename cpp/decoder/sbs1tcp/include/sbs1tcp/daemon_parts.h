// The objects start-up brings up and the orderly stop ends, in their fixed order.

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <sbs1tcp/clock_supervision.h>
#include <sbs1tcp/daemon_clock.h>
#include <sbs1tcp/feed_objects.h>
#include <sbs1tcp/later_components.h>
#include <sbs1tcp/run_config.h>
#include <sbs1tcp/stop_wait.h>

namespace kivo::libcommon {
class StopSignal;
}
namespace kivo::tarsk {
class TarskController;
}

namespace kivo::decoder {
class MasterProcessor;
class MlatThread;
class ReaderThread;
}  // namespace kivo::decoder

namespace kivo::decoder {

class Config;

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

// The parts this build has: the sign-up wizard, the receiver configuration step, the choice of
// the local output, the local servers, the legacy feed's objects, the tarsk controller, the
// reader, the clock synchronisation at start, the main loop and the closing of the files the
// configuration step opened. The other objects are not part of it yet, and their operations do
// nothing.
class PendingDaemonParts : public DaemonParts {
public:
    // stop: the request that ends every wait of the synchronisation and the main loop and its
    // time queries; null: the process-wide one, through the main thread's wait. clock: the one
    // every part reads and waits on; it must outlive the parts.
    explicit PendingDaemonParts(const kivo::libcommon::StopSignal* stop = nullptr,
                                LaterComponents later = {},
                                const DaemonClock& clock = system_daemon_clock());
    ~PendingDaemonParts() override;

    int run_wizard(bool reconfigure, bool uat) override;
    int configure_receiver(kivo::sbs1tcp::AppConfig& app, kivo::sbs1tcp::ReadingContext& reading,
                           kivo::sbs1tcp::MLATContext& mlat) override;
    void select_debug_output() override;
    void make_feed_objects(std::uint32_t reconfigure_period_sec) override;
    void make_tarsk_controller(const std::shared_ptr<Config>& config) override;
    void start_processing(const kivo::sbs1tcp::AppConfig& app) override;
    void start_reader(const kivo::sbs1tcp::ReadingContext& reading) override;
    void start_local_servers_and_mlat(kivo::sbs1tcp::MLATContext& mlat) override;
    bool synchronise_clock_at_start() override;
    void start_feed() override;
    void start_raw_server() override;
    void run_main_loop() override;

    void stop_multiplexer() override;
    void stop_reader_and_mlat() override;
    void stop_processing_and_feed() override;
    void stop_basestation_server() override;
    void stop_web_server() override;
    void stop_raw_server() override;
    void close_output_files() override;

private:
    const kivo::libcommon::StopSignal* m_stop;
    LaterComponents m_later;
    const DaemonClock& m_daemon_clock;
    std::unique_ptr<StopWait> m_wait;
    std::unique_ptr<ProgramClock> m_clock;
    std::unique_ptr<ReaderThread> m_reader;
    std::unique_ptr<MlatThread> m_mlat;
    bool m_uat_reader = false;
    std::shared_ptr<kivo::tarsk::TarskController> m_tarsk;
    std::unique_ptr<MasterProcessor> m_processing;
    FeedObjects m_feed;
};

// The parts of this build, as the program runs them; clock as for PendingDaemonParts.
std::unique_ptr<DaemonParts> make_daemon_parts(const DaemonClock& clock = system_daemon_clock());

}  // namespace kivo::decoder
