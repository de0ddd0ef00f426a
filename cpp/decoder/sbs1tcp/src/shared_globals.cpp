// The local servers' records, the start switches and the local output type: written by the
// receiver configuration step at start, read by the servers and the producing threads.
#include <sbs1tcp/local_output.h>
#include <sbs1tcp/local_servers.h>
#include <sbs1tcp/start_flags.h>

namespace kivo::decoder {

sListenParams g_raw_server_params{"raw", 30334};
sListenParams g_basestation_server_params{"bs", 30003};
sListenParams g_multiplexer_server_params{"mpx", 20072};

std::atomic<bool> g_start_raw_server{false};
std::atomic<bool> g_start_basestation_server{false};
std::atomic<bool> g_start_sbs_multiplexer{false};
std::atomic<bool> g_mlat_time{false};

std::atomic<int> g_output_type{static_cast<int>(LocalOutputType::none)};

}  // namespace kivo::decoder
