// The daemon: every part the program runs, wired to the others in one place.

#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <sbs1tcp/daemon/clock_supervision.h>
#include <sbs1tcp/daemon/daemon_parts.h>
#include <sbs1tcp/daemon/stop_wait.h>
#include <sbs1tcp/feed/feed_objects.h>
#include <sbs1tcp/reader/stamp_clock.h>

namespace kivo::libcommon {
class StopSignal;
}
namespace kivo::tarsk {
class TarskController;
}

namespace kivo::decoder {

class FrameOutput;
class LegacySenderOutput;
class LocalOutput;
class LocalServer;
class MasterProcessor;
class MlatClient;
class MlatThread;
class ReaderThread;
class UATReader;
struct sListenParams;

// Owns every part of the running program and hands each the others it talks to. Each member is
// declared before the parts that use it, so it outlives them (declaration order is destruction
// order: do not reorder them): first what the constructor builds, the MLAT client, the stop wait
// and the program clock; then the rest in the order start-up starts them, the local output
// (built by the constructor too) among the processing thread's outputs. Every stop operation is
// safe when its start never ran: a failed configuration, a stop during start-up or a test may
// skip any start.
class Daemon : public DaemonParts {
public:
    // stop: the request that ends every wait of the synchronisation and the main loop and its
    // time queries; null: the process-wide one, through the main thread's wait. clock: the one
    // every part reads and waits on (tests shorten its seconds); it must outlive the daemon.
    explicit Daemon(const kivo::libcommon::StopSignal* stop = nullptr,
                    const DaemonClock& clock = system_daemon_clock());
    ~Daemon() override;
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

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
    const kivo::libcommon::StopSignal& stop() const;
    void start_server(std::unique_ptr<LocalServer>& server, sListenParams& params, bool multiplexer,
                      const char* started);

    const kivo::libcommon::StopSignal* m_given_stop;
    const DaemonClock& m_daemon_clock;
    // The processing thread's MLAT output, which the feed configuration configures and the
    // MLAT thread connects.
    std::unique_ptr<MlatClient> m_mlat_client;
    std::unique_ptr<StopWait> m_wait;
    std::unique_ptr<ProgramClock> m_clock;
    FeedObjects m_feed;
    std::shared_ptr<kivo::tarsk::TarskController> m_tarsk;
    // Which clock the reader stamps with, told to the processing thread's purge and to the MLAT
    // thread's time references.
    StampClock m_stamp_clock;
    // The processing thread's outputs; each outlives the thread. The local output exists from
    // the start, so the debug output can be chosen before the thread; the others are built
    // with the thread, where their target is.
    std::unique_ptr<LocalOutput> m_local_output;
    std::unique_ptr<FrameOutput> m_tarsk_output;
    std::unique_ptr<LegacySenderOutput> m_legacy_output;
    std::unique_ptr<MasterProcessor> m_processing;
    std::unique_ptr<ReaderThread> m_reader;
    std::unique_ptr<UATReader> m_uat_reader;
    std::unique_ptr<LocalServer> m_multiplexer;
    std::unique_ptr<LocalServer> m_basestation;
    std::unique_ptr<MlatThread> m_mlat;
    std::unique_ptr<LocalServer> m_raw;
};

}  // namespace kivo::decoder
