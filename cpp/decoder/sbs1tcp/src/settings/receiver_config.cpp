// Chooses the receiver type, ports and start flags from options and detected hardware.

#include <sbs1tcp/settings/radarcape_hardware.h>
#include <sbs1tcp/settings/receiver_config.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/core.h>
#include <libcommon/monitor.h>
#include <sbs1tcp/daemon/version.h>
#include <sbs1tcp/settings/config_file.h>
#include <sbs1tcp/settings/receiver_globals.h>
#include <timekeeping/clock_flags.h>

#include "settings/option_text.h"

namespace kivo::decoder {
namespace {

using kivo::positioning::PositioningMode;
using libcommon_impl::lc_arg;
using libcommon_impl::lc_arg_is_set;

constexpr bool kAlsoConfigFile = true;
// Applies only to a key that is given: "12345" is refused, "123456" passes, and a missing or empty
// key is let through.
constexpr std::size_t kShortestKey = 6;
// In seconds; the floor for the option "gt", so gt=10 gives 30.
constexpr std::uint32_t kShortestReaderTimeout = 30;
// Written to the fresh flight list, so a page that loads it before the first update gets a valid
// call with an empty object.
constexpr const char* kEmptyFlightList = "kivo_callback({});";

bool exists(const ReceiverConfigDependencies& dependencies, const std::string& path) {
    return dependencies.file_exists ? dependencies.file_exists(path)
                                    : ::access(path.c_str(), F_OK) == 0;
}

// The callback is optional; calling an empty std::function would throw.
void mark_mlat(const ReceiverConfigDependencies& dependencies, eMLATcompatibility compatibility) {
    if (dependencies.mlat_mark_receiver_compatibility) {
        dependencies.mlat_mark_receiver_compatibility(compatibility);
    }
}

// False when the key is too short to be one; the feed then cannot start.
bool set_offline_and_feed(kivo::sbs1tcp::AppConfig& app) {
    app.offline = option_is("offline", "no", "yes");
    // Cleared before the checks, so both early returns, offline and refused key, leave the feed
    // off.
    app.feed_enabled = false;
    if (app.offline) {
        return true;
    }
    const char* key = lc_arg("kivokey");
    if (key != nullptr && key[0] != '\0' && std::strlen(key) < kShortestKey) {
        std::printf("kivofeed --kivokey=0123456789ABCDEF\n\n");
        return false;
    }
    app.feed_enabled = true;
    return true;
}

// The hardware families that carry their own receiver and GPS.
struct HardwareFamily {
    ReceiverType type;
    const char* name;
    const char* device_default;  // of the option "43"; null: no device string
    PositioningMode mode;
    bool own_hardware;  // the reader adapts the Beast driver to it
    bool receiver_gps;  // the receiver's stream carries the GPS records
    bool common;        // flight list, counters file and local servers by option
};

constexpr HardwareFamily kOwnHardware{
    ReceiverType::Radarcape, "KIVO", "/dev/ttyS5", PositioningMode::Tsip, true, false, true};
constexpr HardwareFamily kSorvel{
    ReceiverType::Sorvel, "ZOL", nullptr, PositioningMode::Nmea, true, false, true};
// With common false this family skips kivo_configure_common, so it opens no flight list and starts
// no local servers by option.
constexpr HardwareFamily kRadarcape{ReceiverType::Radarcape,
                                    "Radarcape",
                                    "tcp://127.0.0.1:10006",
                                    PositioningMode::Jetvision,
                                    false,
                                    true,
                                    false};

// Copies one family's row into the globals and the reading context. It must run before
// kivo_configure derives g_start_receiver from the type set here.
void configure_family(const HardwareFamily& family, kivo::sbs1tcp::ReadingContext& reading,
                      const ReceiverConfigDependencies& dependencies,
                      const ReceiverConfigOptions& options) {
    g_receiver_type = family.type;
    // A null default skips the Beast letters as well as the device: for kSorvel both globals keep
    // their values, even when "43" or "beast-cfg" is given.
    if (family.device_default != nullptr) {
        g_receiver_device_path = option_text("43", family.device_default);
        g_beast_config = option_text("beast-cfg", "CEG");
    }
    g_receiver_type_str = family.name;
    g_is_radarcape_hw = 1;
    reading.own_hardware = family.own_hardware;
    reading.receiver_gps = family.receiver_gps;
    // GPS time stays on unless the text is exactly "no"; a missing option or any other spelling
    // leaves it on.
    reading.use_gps_time = !option_is("gps-time", "yes", "no");
    // Only the family's default: set_gps_options runs later and replaces it when gps-mode is
    // given.
    reading.positioning_mode = family.mode;
    mark_mlat(dependencies, eMLATcompatibility::GpsNanoseconds);
    if (family.common) {
        kivo_configure_common(options);
    }
}

// The first family that applies; false when start-up must end.
bool configure_hardware_family(kivo::sbs1tcp::ReadingContext& reading,
                               const ReceiverConfigDependencies& dependencies,
                               const ReceiverConfigOptions& options) {
    const std::string system = option_text("system", "");
    // The version file counts only while "system" is set neither on the command line nor in the
    // config file. That lets system=sorvel win on a machine that has the file.
    if ((!lc_arg_is_set("system", kAlsoConfigFile) &&
         exists(dependencies, "/root/utils/.version")) ||
        system == "kivo") {
        configure_family(kOwnHardware, reading, dependencies, options);
        return true;
    }
    if (system == "sorvel") {
        configure_family(kSorvel, reading, dependencies, options);
        return true;
    }
    // Passing exists keeps an injected file test in force for the marker files; the overload
    // without arguments would go straight to the real file system.
    if (is_jetvision_radarcape(
            [&](const std::string& path) { return exists(dependencies, path); })) {
        configure_family(kRadarcape, reading, dependencies, options);
        return true;
    }
    if (const char* setting = lc_arg("receiver")) {
        // An unknown receiver name does not end start-up: the call reports it, leaves the type
        // alone and returns true. False comes back when the DVB-T stick is already in use.
        return configure_receiver_setting(setting, dependencies);
    }
    // Reached when lc_arg gave no text. An option that is set all the same ends start-up, while no
    // receiver option at all is a valid start that leaves the type unchanged.
    if (lc_arg_is_set("receiver", kAlsoConfigFile)) {
        std::printf("[e]Unsupported system?\n");
        return false;
    }
    return true;
}

void set_configuration_status_keys() {
    auto& status = Monitor::instance().impl;
    status.set("cfg_receiver", option_text("receiver", ""));
    status.set("cfg_raw", option_text("raw", "no"));
    status.set("cfg_bs", option_text("bs", ""));
    for (const char* key : {"path", "host", "mpx", "baudrate"}) {
        status.set(std::string("cfg_") + key, option_text(key, ""));
    }
    status.set("cfg_windowmode", option_text("windowmode", "0"));
    status.set("shutdown", std::string("no"));
    status.set("build_flavour", version_build_flavour());
    status.set("build_os", version_build_os());
    // The key's spelling is what the status pages and other tools read.
    status.set("build_timetamp", version_build_timestamp());
    status.set("build_arch", version_build_arch());
    status.set("build_revision", version_build_revision());
    status.set("build_version", KIVO_VERSION);
    status.set("extended_ui", option_text("extended-ui", "no"));
}

// False for a gps-mode that names no GPS protocol.
bool set_gps_options(kivo::sbs1tcp::ReadingContext& reading) {
    // Without the option the mode chosen by the hardware family stays.
    if (const char* mode = lc_arg("gps-mode")) {
        if (std::strcmp(mode, "nmea") == 0) {
            reading.positioning_mode = PositioningMode::Nmea;
        } else if (std::strcmp(mode, "tsip") == 0) {
            reading.positioning_mode = PositioningMode::Tsip;
        } else {
            fmt::print("[e]Unsupported gps-mode={}!\n", mode);
            return false;
        }
    }
    reading.gps_device = option_text("gps-ip", "127.0.0.1");
    return true;
}

void set_timeouts() {
    // Read as unsigned: a negative text is reported and leaves the default rather than
    // wrapping into a time-out of 136 years.
    if (lc_arg("gt") != nullptr) {
        // The current value serves as the default, so kivo_configure has to store its 600 before
        // this runs.
        g_sbs1_global_timeout = std::max(
            libcommon_impl::lc_arg_numeric<std::uint32_t>("gt", g_sbs1_global_timeout.load()),
            kShortestReaderTimeout);
    }
    if (lc_arg("http-timeout") != nullptr) {
        const auto seconds = libcommon_impl::lc_arg_numeric<std::uint64_t>(
            "http-timeout", static_cast<std::uint64_t>(https_timeout.load()));
        // Clamping before the cast keeps the signed result positive: 0 becomes 1, and a value
        // above the int64 maximum becomes that maximum instead of turning negative.
        https_timeout = static_cast<std::int64_t>(std::clamp<std::uint64_t>(
            seconds, 1, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    }
}

}  // namespace

// Sets up the flight list, the counters file and the local servers for families marked common. A
// file that cannot be opened does not stop start-up.
void kivo_configure_common(const ReceiverConfigOptions& options) {
    g_json_file = option_text("json-file", "/home/root/utils/www/flights.js");
    // Without the counters file the status dump only skips writing it.
    g_rx_stats_fp.open(options.rx_stats_path);
    // Closes the stream of an earlier configuration, which would leak once the pointer is
    // overwritten.
    if (g_json_fp != nullptr) {
        std::fclose(g_json_fp);
    }
    // "w+" empties the file and allows reading and writing. "e" closes the descriptor on exec, so
    // programs started by the daemon do not inherit it.
    g_json_fp = std::fopen(g_json_file.c_str(), "w+e");
    if (g_json_fp != nullptr) {
        std::fputs(kEmptyFlightList, g_json_fp);
        // Pushes the empty list out of the buffer at once, since the stream stays open and other
        // processes read the file.
        std::fflush(g_json_fp);
        // Puts the position back at the start, so the next write replaces the empty list instead
        // of following it.
        std::rewind(g_json_fp);
        std::printf("[main][i]JSON generation to %s\n", g_json_file.c_str());
        // Set only once the file is open; after a failure g_json_fp is null and the flag keeps its
        // earlier value.
        g_generate_json = true;
    } else {
        std::printf("[main][e]JSON generation failed for %s\n", g_json_file.c_str());
    }
    if (option_is("raw", "no", "yes")) {
        g_raw_server_params.port = kRawServerPort;
        g_start_raw_server = true;
    }
    if (option_is("bs", "no", "yes")) {
        g_basestation_server_params.port = kBaseStationServerPort;
        g_start_basestation_server = true;
        g_output_type = kOutputBaseStation;
    }
    if (option_is("mpx", "no", "yes")) {
        g_start_sbs_multiplexer = true;
        g_multiplexer_server_params.port = kMultiplexerServerPort;
    }
    g_is_config_never_writable = true;
}

// Returns 0 when start-up may go on and -1 when it must end. Globals written before a failing step
// keep their new values, as nothing is rolled back.
int kivo_configure(kivo::sbs1tcp::AppConfig& app, kivo::sbs1tcp::ReadingContext& reading,
                   kivo::sbs1tcp::MLATContext&, const ReceiverConfigDependencies& dependencies,
                   const ReceiverConfigOptions& options) {
    if (!set_offline_and_feed(app)) {
        return -1;
    }
    // Must precede the hardware step, which may select kOutputBaseStation for bs=yes; a later
    // reset would undo that choice.
    g_output_type = kOutputNone;
    if (!configure_hardware_family(reading, dependencies, options)) {
        return -1;
    }

    if (dependencies.web_server_configure) {
        dependencies.web_server_configure();
    }
    // Derived after the hardware step has settled the type. With no receiver option or an unknown
    // one the type can still be None, and the daemon then starts without a reader.
    g_start_receiver = g_receiver_type != ReceiverType::None;
    // Stored before set_timeouts, which falls back on this value and may replace it.
    g_sbs1_global_timeout = 600;
    g_min_msg_limit = 2;
    // Ends start-up in order: the web interface is running by now and is stopped first.
    if (!set_gps_options(reading)) {
        return -1;
    }
    set_configuration_status_keys();
    set_timeouts();
    const bool mlat = option_is("mlat", "no", "yes");
    g_start_mlat = mlat;
    // Only switched on here: without mlat=yes, g_mlat_time keeps its value while g_start_mlat is
    // cleared.
    if (mlat) {
        g_mlat_time = true;
    }
    return 0;
}

}  // namespace kivo::decoder
