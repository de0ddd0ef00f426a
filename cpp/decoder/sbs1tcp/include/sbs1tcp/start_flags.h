#pragma once

#include <atomic>

// Switches that the receiver configuration step sets once, before any worker starts.
namespace kivo::decoder {

extern std::atomic<bool> g_start_raw_server;
extern std::atomic<bool> g_start_basestation_server;
extern std::atomic<bool> g_start_sbs_multiplexer;
// The local outputs print the receiver's time stamps (MLAT is on).
extern std::atomic<bool> g_mlat_time;

}  // namespace kivo::decoder
