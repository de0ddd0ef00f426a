// Flags set elsewhere in the daemon that the program's clock depends on.

#pragma once

// Flags that the program's clock shares with other subsystems.

#include <atomic>
#include <cstdint>

// Flags of other subsystems that the program's clock reads or clears, shared across threads.
// The receiver configuration step sets g_is_radarcape_hw (never cleared); the legacy feed sets
// g_feed_timing_required from its configuration, and the clock clears it when running offline.
extern std::atomic<std::uint8_t> g_is_radarcape_hw;
extern std::atomic<std::uint8_t> g_feed_timing_required;
