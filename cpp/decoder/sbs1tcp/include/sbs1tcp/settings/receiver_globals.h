// Receiver settings fixed by the configuration step and read by every worker thread.

#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include <sbs1tcp/processing/df_stats_file.h>
#include <sbs1tcp/servers/listen_params.h>

// The receiver settings and start flags: written once by the receiver configuration step on
// the main thread before any worker starts, read by the reader, processing, MLAT and server
// threads afterwards. g_is_radarcape_hw lives with the clock (timekeeping/clock_flags.h),
// g_has_piaware with start-up.
namespace kivo::decoder {

// Selects the reader's driver.
enum class ReceiverType : int {
    None = 0,
    Sbs1Tcp = 1,
    Sbs1Usb = 2,
    BeastAvr = 5,
    Radarcape = 6,  // also the program's own hardware
    MicroAdsb = 7,
    Sorvel = 8,
    UatUdp = 11,
    UatTcp = 12,
};

// The SBS-1 variants of g_sbs1_type.
inline constexpr int kSbs1 = 1;
inline constexpr int kSbs3 = 3;
inline constexpr int kBaseStation = 10;

// The local servers' ports.
inline constexpr std::uint16_t kRawServerPort = 30334;
inline constexpr std::uint16_t kDvbtRawServerPort = 30002;
inline constexpr std::uint16_t kBaseStationServerPort = 30003;
inline constexpr std::uint16_t kMultiplexerServerPort = 20072;

// Local output types of g_output_type.
inline constexpr int kOutputDecodedText = 16;
inline constexpr int kOutputBaseStation = 32;
inline constexpr int kOutputNone = 128;

extern std::atomic<ReceiverType> g_receiver_type;
extern std::string g_receiver_type_str;     // the receiver's name, "unknown" until known
extern std::string g_receiver_device_path;  // the driver's connection string
extern std::string g_beast_config;          // Beast configuration letters
extern std::atomic<int> g_sbs1_type;        // 0, kSbs1, kSbs3 or kBaseStation
extern std::atomic<std::uint16_t> g_sbs1_port;
extern std::atomic<std::uint32_t> g_sbs1_global_timeout;  // reader's no-data time-out, seconds
extern std::atomic<int> g_min_msg_limit;  // DF11/17/18 frames before an address is decoded
extern std::atomic<bool> g_mlat_without_gps;
extern std::atomic<bool> g_start_mlat;
extern std::atomic<bool> g_mlat_time;  // MLAT time stamps in the local outputs
extern std::atomic<bool> g_start_receiver;
extern std::atomic<bool> g_start_raw_server;
extern std::atomic<bool> g_start_basestation_server;
extern std::atomic<bool> g_start_sbs_multiplexer;
extern sListenParams g_raw_server_params;
extern sListenParams g_basestation_server_params;
extern sListenParams g_multiplexer_server_params;
extern std::atomic<int> g_output_type;
extern std::string g_json_file;  // the flight-list file
extern std::FILE* g_json_fp;     // open while the flight list is written to it
extern std::atomic<bool> g_generate_json;
extern DfStatsFile g_rx_stats_fp;                // the downlink-format counters file
extern std::atomic<std::int64_t> https_timeout;  // feed-configuration fetch, seconds

// Closes the flight-list and counters files; safe when they are not open.
void close_receiver_files();

// For tests: closes the two files and puts every value above back as it is at load.
void ResetReceiverGlobalsForTest();
// For tests: the receiver the reader drives and its connection string.
void SetReceiverForTest(ReceiverType type, std::string device_path = {});
// For tests: the receiver's configured name; the previous one.
std::string SetReceiverNameForTest(std::string name);
// For tests: the reader's no-data time-out, in the reader's seconds.
void SetReaderTimeoutForTest(std::uint32_t seconds);
void SetStartMlatForTest(bool start);
void SetStartRawServerForTest(bool start);
// For tests: 0 lets the system choose.
void SetRawServerPortForTest(std::uint16_t port);
void SetGenerateJsonForTest(bool generate);
// For tests: the previous value.
bool SetMlatWithoutGpsForTest(bool without_gps);

}  // namespace kivo::decoder
