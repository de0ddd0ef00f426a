// The thread that registers with the MLAT server and keeps the link going.

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include <libcommon/stop_signal.h>
#include <sbs1tcp/settings/run_config.h>

// The MLAT thread: waits for the feed configuration, a compatible receiver and (normally) GPS,
// registers the station with the MLAT server, exchanges aircraft lists and time references
// with it, pings it and follows its instructions.
namespace kivo::decoder {

struct MlatThreadSeams {
    // How long one second of the thread's waits and schedules lasts (only tests shorten it).
    std::chrono::milliseconds second{1000};
    // Program-clock seconds, for stamps and the approved list; empty: the program's clock.
    std::function<std::int64_t()> program_seconds;
};

// The thread body; returns once the stop is requested or MLAT ends for this run.
void mlat_thread_main(const kivo::sbs1tcp::MLATContext& context,
                      const kivo::libcommon::StopSignal& stop, const MlatThreadSeams& seams);

class MlatThread {
public:
    // outer: the stop request the thread follows besides stop().
    explicit MlatThread(const kivo::libcommon::StopSignal& outer, MlatThreadSeams seams = {});
    ~MlatThread();
    MlatThread(const MlatThread&) = delete;
    MlatThread& operator=(const MlatThread&) = delete;

    void start(const kivo::sbs1tcp::MLATContext& context);
    // Ends the thread and waits for it. Safe without start and twice.
    void stop();

private:
    kivo::libcommon::StopSignal m_stop;
    MlatThreadSeams m_seams;
    std::jthread m_thread;
};

}  // namespace kivo::decoder
