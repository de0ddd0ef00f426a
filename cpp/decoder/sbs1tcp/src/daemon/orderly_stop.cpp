// Stops the workers in order and then exits or executes the program again.

#include "daemon/orderly_stop.h"

#include <cstdio>

#include <libcommon/console_logger.h>
#include <libcommon/stats_collector.h>
#include <sbs1tcp/daemon/process_control.h>
#include <timekeeping/gps_time_supervisor.h>

namespace kivo::decoder {

void stop_in_order(DaemonParts& parts, timekeeping::GPSTimeSupervisor& gps_supervisor) {
    global_terminate();
    std::printf("[main][i]Terminating worker threads\n");
    std::fflush(stdout);
    parts.stop_multiplexer();
    // Only asks the statistics thread to end; it is joined once the other threads are down.
    stats::stop();
    parts.stop_reader_and_mlat();
    // Its thread would outlive the process image otherwise; stopping twice is harmless.
    gps_supervisor.stop();
    parts.stop_processing_and_feed();
    parts.stop_basestation_server();
    parts.stop_web_server();
    parts.stop_raw_server();
    parts.close_output_files();
    stats::join();
    // Every thread is down: what the parts logged while stopping comes out before the last
    // lines, not after them.
    kivo::libcommon::ConsoleLogger::shutdown();
}

void finish(char** argv) {
    if (g_restart.load()) {
        std::printf("[main][i]Terminated successfully, restarting\n");
        execute_again(argv);
    }
    std::printf("[main][i]Terminated successfully\n");
    // Threads that have no stop call end with the process, before any static destructor.
    end_process_now(0);
}

}  // namespace kivo::decoder
