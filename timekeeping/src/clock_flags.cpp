// The flags the program's clock shares with other parts of the daemon.

#include "timekeeping/clock_flags.h"

std::atomic<std::uint8_t> g_is_radarcape_hw{0};
std::atomic<std::uint8_t> g_feed_timing_required{0};
