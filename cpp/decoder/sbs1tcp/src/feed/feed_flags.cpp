// Storage of the feed flags the service sets.

#include <sbs1tcp/feed/feed_flags.h>

std::atomic<bool> g_feed_ground{false};
std::atomic<bool> g_feed_nonadsb{false};
std::atomic<bool> g_feed_mobile{false};
std::atomic<bool> g_feed_extended_addresses{false};
std::atomic<bool> g_feed_config_received{false};
