// What the service last said it wants fed, shared across threads.

#pragma once

#include <atomic>

#include <timekeeping/clock_flags.h>

// What the feed configuration says about the data the service wants, written by the
// feed-configuration thread and read by the processing thread's feed filter and the MLAT client.
// g_feed_timing_required (only validated receive times are fed) lives with the clock, which
// also clears it.
extern std::atomic<bool> g_feed_ground;              // ground traffic is fed
extern std::atomic<bool> g_feed_nonadsb;             // aircraft without a position are fed
extern std::atomic<bool> g_feed_mobile;              // the receiver is mobile
extern std::atomic<bool> g_feed_extended_addresses;  // non-ICAO (DF18) addresses are fed
extern std::atomic<bool> g_feed_config_received;     // a configuration has been applied
