// The thread that registers with the MLAT server and keeps the link going.

#pragma once

#include <thread>

#include <libcommon/stop_signal.h>
#include <sbs1tcp/daemon/daemon_clock.h>
#include <sbs1tcp/reader/stamp_clock.h>
#include <sbs1tcp/settings/run_config.h>

// The MLAT thread: waits for the feed configuration, a compatible receiver and (normally) GPS,
// registers the station with the MLAT server, exchanges aircraft lists and time references
// with it, pings it and follows its instructions.
namespace kivo::decoder {

class MlatClient;

// What the MLAT thread talks to besides its server and the globals it shares.
struct MlatThreadDependencies {
    // The length of the thread's seconds (waits and schedules) and program time for stamps, the
    // approved list and, while no receiver's time stamps the frames, the time references' ages.
    // Never null; it must outlive the thread.
    const DaemonClock* clock = &system_daemon_clock();
    // The TCP link's send buffer in bytes (SO_SNDBUF); 0 keeps the system's.
    int send_buffer_bytes = 0;
    // The client whose settings the thread connects with and whose link it opens, writes and
    // closes. Required; it must outlive the thread.
    MlatClient* client = nullptr;
    // The clock the reader's stamps come from, on which the time references' position ages are
    // judged; null: the program clock. It must outlive the thread.
    const StampClock* stamp_clock = nullptr;
};

// The thread body; returns once the stop is requested or MLAT ends for this run. The frame
// batches' sender thread runs as long as it does.
void mlat_thread_main(const kivo::sbs1tcp::MLATContext& context,
                      const kivo::libcommon::StopSignal& stop,
                      const MlatThreadDependencies& dependencies);

class MlatThread {
public:
    // outer: the stop request the thread follows besides stop().
    using Dependencies = MlatThreadDependencies;

    MlatThread(const kivo::libcommon::StopSignal& outer, Dependencies dependencies);
    ~MlatThread();
    MlatThread(const MlatThread&) = delete;
    MlatThread& operator=(const MlatThread&) = delete;

    void start(const kivo::sbs1tcp::MLATContext& context);
    // Ends the thread and waits for it. Safe without start and twice.
    void stop();

private:
    kivo::libcommon::StopSignal m_stop;
    Dependencies m_dependencies;
    std::jthread m_thread;
};

}  // namespace kivo::decoder
