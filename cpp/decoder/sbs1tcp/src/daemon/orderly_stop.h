// The orderly stop after the main loop ends, and the process's final exit or re-exec.

#pragma once

#include <sbs1tcp/daemon/daemon_parts.h>

namespace timekeeping {
class GPSTimeSupervisor;
}

namespace kivo::decoder {

// Stops every worker in the stop order, after the main loop has ended.
void stop_in_order(DaemonParts& parts, timekeeping::GPSTimeSupervisor& gps_supervisor);

// Exits with status 0, or executes the program again when a restart was asked for.
[[noreturn]] void finish(char** argv);

}  // namespace kivo::decoder
