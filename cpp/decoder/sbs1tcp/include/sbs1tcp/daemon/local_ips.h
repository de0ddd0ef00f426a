// Lists the host's own addresses for the feed request, the banner and the status.

#pragma once

#include <string>

namespace kivo::decoder {

// The host's IPv4 and IPv6 interface addresses except those of "lo", in the system's order,
// joined with ","; empty when there are none or they cannot be listed.
std::string get_local_ips();

}  // namespace kivo::decoder
