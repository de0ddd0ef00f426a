// Storage and defaults of the receiver settings and start flags.

#include <sbs1tcp/settings/receiver_globals.h>

#include <utility>

namespace kivo::decoder {

namespace {

constexpr const char* kUnknownName = "unknown";
constexpr const char* kDefaultBeastConfig = "CE";
constexpr std::uint32_t kDefaultReaderTimeout = 600;
constexpr int kDefaultMinMessages = 2;
// Holds only until kivo_configure runs, which first sets kOutputNone and then lets the "bs" option
// choose.
constexpr int kDefaultOutputType = 2;
constexpr std::int64_t kDefaultHttpsTimeout = 600;

}  // namespace

std::atomic<ReceiverType> g_receiver_type{ReceiverType::None};
// The strings are plain objects beside the atomics. Writing one while another thread reads it is a
// data race, so they have to be settled before such readers start.
std::string g_receiver_type_str = kUnknownName;
std::string g_receiver_device_path;
std::string g_beast_config = kDefaultBeastConfig;
std::atomic<int> g_sbs1_type{0};
std::atomic<std::uint16_t> g_sbs1_port{0};
std::atomic<std::uint32_t> g_sbs1_global_timeout{kDefaultReaderTimeout};
std::atomic<int> g_min_msg_limit{kDefaultMinMessages};
std::atomic<bool> g_mlat_without_gps{false};
std::atomic<bool> g_start_mlat{false};
std::atomic<bool> g_mlat_time{false};
std::atomic<bool> g_start_receiver{false};
std::atomic<bool> g_start_raw_server{false};
std::atomic<bool> g_start_basestation_server{false};
std::atomic<bool> g_start_sbs_multiplexer{false};
// The three servers have their ports from the start, so a start flag set without a port, as the
// receiver setting does for "raw", still finds one.
sListenParams g_raw_server_params{"raw", kRawServerPort};
sListenParams g_basestation_server_params{"bs", kBaseStationServerPort};
sListenParams g_multiplexer_server_params{"mpx", kMultiplexerServerPort};
std::atomic<int> g_output_type{kDefaultOutputType};
std::string g_json_file;
// Owned here as an open stream: kivo_configure_common opens it, and null means there is none.
std::FILE* g_json_fp = nullptr;
std::atomic<bool> g_generate_json{false};
DfStatsFile g_rx_stats_fp;
std::atomic<std::int64_t> https_timeout{kDefaultHttpsTimeout};

// May be called repeatedly, as the stream is closed only while the pointer is set. g_generate_json
// is left as it was.
void close_receiver_files() {
    if (g_json_fp != nullptr) {
        std::fclose(g_json_fp);
        // Without this, a second call or the next kivo_configure_common would close the same
        // stream twice.
        g_json_fp = nullptr;
    }
    g_rx_stats_fp.close();
}

// Closes the files first, then puts back the defaults, so one test's configuration does not leak
// its streams into the next.
void ResetReceiverGlobalsForTest() {
    close_receiver_files();
    g_receiver_type = ReceiverType::None;
    g_receiver_type_str = kUnknownName;
    g_receiver_device_path.clear();
    g_beast_config = kDefaultBeastConfig;
    g_sbs1_type = 0;
    g_sbs1_port = 0;
    g_sbs1_global_timeout = kDefaultReaderTimeout;
    g_min_msg_limit = kDefaultMinMessages;
    // The list holds pointers because atomics cannot be copied. A new start flag has to be added
    // here, or its value carries over between tests.
    for (auto* flag :
         {&g_mlat_without_gps, &g_start_mlat, &g_mlat_time, &g_start_receiver, &g_start_raw_server,
          &g_start_basestation_server, &g_start_sbs_multiplexer, &g_generate_json}) {
        flag->store(false);
    }
    // Only the ports are put back; the other fields of the parameters are not touched.
    g_raw_server_params.port = kRawServerPort;
    g_basestation_server_params.port = kBaseStationServerPort;
    g_multiplexer_server_params.port = kMultiplexerServerPort;
    g_output_type = kDefaultOutputType;
    g_json_file.clear();
    https_timeout = kDefaultHttpsTimeout;
}

void SetReceiverForTest(ReceiverType type, std::string device_path) {
    g_receiver_type = type;
    g_receiver_device_path = std::move(device_path);
}

// Hands back the previous name, so a test can restore it afterwards.
std::string SetReceiverNameForTest(std::string name) {
    return std::exchange(g_receiver_type_str, std::move(name));
}

// Stores the value as given, without the floor of 30 that set_timeouts applies, so a test can use
// a short time-out.
void SetReaderTimeoutForTest(std::uint32_t seconds) {
    g_sbs1_global_timeout = seconds;
}

void SetStartMlatForTest(bool start) {
    g_start_mlat = start;
}

void SetStartRawServerForTest(bool start) {
    g_start_raw_server = start;
}

void SetRawServerPortForTest(std::uint16_t port) {
    g_raw_server_params.port = port;
}

// Sets the flag alone; no file is opened, and g_json_fp stays as it is.
void SetGenerateJsonForTest(bool generate) {
    g_generate_json = generate;
}

// Swaps in one atomic step and returns the old value for the test to restore.
bool SetMlatWithoutGpsForTest(bool without_gps) {
    return g_mlat_without_gps.exchange(without_gps);
}

}  // namespace kivo::decoder
