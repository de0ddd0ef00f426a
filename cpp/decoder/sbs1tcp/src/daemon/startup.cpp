// The main thread's run: options, logging, configuration, then every part in order.

#include <sbs1tcp/daemon/startup.h>
#include <sbs1tcp/settings/radarcape_hardware.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <libcommon/console_logger.h>
#include <libcommon/csocket.h>
#include <libcommon/global_initializers.h>
#include <libcommon/monitor.h>
#include <libcommon/options.h>
#include <libcommon/output_filter.h>
#include <libcommon/util_file.h>
#include <libcommon/util_text.h>
#include <sbs1tcp/daemon/daemon.h>
#include <sbs1tcp/daemon/process_control.h>
#include <sbs1tcp/daemon/version.h>
#include <sbs1tcp/settings/config.h>
#include <sbs1tcp/settings/config_file.h>
#include <sbs1tcp/settings/known_options.h>
#include <timekeeping/gps_time_supervisor.h>
#include <timekeeping/system_time_keeper.h>

#include "daemon/banner.h"
#include "daemon/orderly_stop.h"
#include "settings/option_text.h"

namespace kivo::decoder {

// Takes the program from its command line to its end: it loads the options, sets up logging,
// handles the one-shot modes and otherwise runs the service. The work on receivers, feeds and
// servers goes through DaemonParts, so this code fixes only the order of the steps. Validation,
// version, usage, sign-up and a failed configuration return a status to the caller. A service that
// got past configuration does not return, because finish ends the process or executes it again.
int g_has_piaware = 0;

// init_sbs1tcp overwrites this value with its own check, so a test has to set it after that or
// without calling it.
void SetHasPiawareForTest(int has_piaware) {
    g_has_piaware = has_piaware;
}

namespace {

// How the log-file capture is set up (the output filter with its time stamps).
struct LogCaptureSettings {
    bool millisecond_stamps = false;
    bool echo_to_stdout = true;
    std::string base_path;  // empty: no log file
    int rotate_mode = 0;
};

using libcommon_impl::lc_arg;
using libcommon_impl::lc_arg_is_set;

constexpr bool kCommandLineOnly = false;
constexpr bool kAlsoConfigFile = true;

bool equals_yes(const char* key, const char* def) {
    return option_is(key, def, "yes");
}

// Matches only when it is the sole argument; with others beside it, the request is answered later
// by run_one_shot_mode, after the configuration file has been loaded.
bool is_lone_version_request(int argc, char** argv) {
    return argc == 2 && std::strcmp(argv[1], "--version") == 0;
}

// A status file that cannot be opened is reported and the program goes on.
void open_status_file() {
    if (!Monitor::instance().impl.open(option_text("monitor-file", "/dev/shm/decoder.txt"))) {
        std::printf("[main][e]Could not create monitor file!\n");
    }
}

// The base path comes from log-base if that is set, else from log-path, else from the older
// logpath, else from the default directory. With log-path set to /tmp/logs the base becomes
// /tmp/logs/kivofeed.
LogCaptureSettings log_capture_settings() {
    LogCaptureSettings settings;
    settings.base_path = option_text("log-base", "");
    if (settings.base_path.empty()) {
        const std::string older = option_text("logpath", "/var/log/kivofeed");
        std::string directory = option_text("log-path", older.c_str());
        // Adds a separator only where none is present, so "/tmp/logs/" and "/tmp/logs" give the
        // same base path.
        if (!directory.ends_with('/') && !directory.ends_with('\\')) {
            directory += '/';
        }
        settings.base_path = directory + "kivofeed";
    }
    settings.millisecond_stamps = lc_arg_is_set("log-precise-time", kCommandLineOnly);
    settings.echo_to_stdout = !lc_arg_is_set("quiet", kAlsoConfigFile);
    // The older option serves as the default of the newer one, so log-rotate wins when both are
    // given.
    const auto older_mode = libcommon_impl::lc_arg_numeric<std::int32_t>("logmode", 0);
    settings.rotate_mode = libcommon_impl::lc_arg_numeric<std::int32_t>("log-rotate", older_mode);
    return settings;
}

// The log lines carry the program's clock, so they agree with the frames' stamps.
void output_filter_timekeeper_wrapper(timeval& now) {
    timekeeping::SystemTimeKeeper::getInstance().getTimeOfDay(now);
}

void start_log_capture(const LogCaptureSettings& settings) {
    const char* base = settings.base_path.empty() ? nullptr : settings.base_path.c_str();
    // The result is not examined: without the capture the lines still reach standard output.
    if (OutputFilter::instance().set_output_filter_timestamper(
            settings.millisecond_stamps, settings.echo_to_stdout, base, settings.rotate_mode,
            output_filter_timekeeper_wrapper) == 1) {
        // Noted only on success, so that the final flush removes a capture just when one was
        // installed.
        note_output_filter_installed();
    }
}

void set_up_log_capture(bool offline, const std::string& kivokey) {
    const bool wizard =
        lc_arg_is_set("signup", kCommandLineOnly) || lc_arg_is_set("reconfigure", kCommandLineOnly);
    // The capture is left out for raw output, for the interactive wizard, and for a run with
    // neither key nor offline mode, which can only lead to a one-shot mode or the usage text.
    if (lc_arg_is_set("raw-stdout", kAlsoConfigFile) || wizard || (!offline && kivokey.empty())) {
        return;
    }
    const LogCaptureSettings settings = log_capture_settings();
    // Empties the buffers first, so lines written earlier go out before the capture takes over.
    std::fflush(stdout);
    std::fflush(stderr);
    std::fflush(stdin);
    if (libcommon_impl::lc_arg_bool("timestamper", false)) {
        start_log_capture(settings);
    }
}

void write_pid_when_asked() {
    if (lc_arg_is_set("write-pid", kAlsoConfigFile)) {
        // A PID file that cannot be written does not stop the program.
        util::write_pid(option_text("write-pid", "/var/run/kivofeed/kivofeed.pid").c_str());
    }
}

void print_usage(char** argv) {
    const char* program = argv[0] == nullptr ? "" : argv[0];
    std::printf("\nKIVO Feeder/Decoder usage:\n");
    std::printf("%s --signup           | Sign up and configure ADS-B\n", program);
    std::printf("%s --signup --uat     | Sign up and configure UAT\n", program);
    std::printf("%s --version          | Show binary version number\n", program);
}

// Searches the raw arguments instead of the parsed options. It starts at 1 because argv[0] is the
// program name.
bool has_argument(int argc, char** argv, std::string_view wanted) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && argv[i] == wanted) {
            return true;
        }
    }
    return false;
}

// The short form is looked for in the raw arguments as well as the two named options.
bool help_requested(int argc, char** argv) {
    return lc_arg_is_set("?", kCommandLineOnly) || lc_arg_is_set("help", kCommandLineOnly) ||
           has_argument(argc, argv, kShortHelp);
}

void warn_of_unread_options(int argc, char** argv) {
    // An argc of 0 still gives a span of one element, because subspan(1) on an empty span would be
    // undefined.
    const std::span<char* const> arguments(argv, static_cast<std::size_t>(std::max(argc, 1)));
    const std::string warning =
        unread_options_warning(unread_command_line_options(arguments.subspan(1)));
    if (!warning.empty()) {
        std::fputs(warning.c_str(), stdout);
    }
}

// The one-shot modes; the exit status when one ran.
std::optional<int> run_one_shot_mode(DaemonParts& parts, int argc, char** argv, bool offline,
                                     const std::string& kivokey) {
    const bool uat = lc_arg_is_set("uat", kCommandLineOnly);
    // Sign-up is tested first, so it wins when both options are given.
    for (const bool reconfigure : {false, true}) {
        if (lc_arg_is_set(reconfigure ? "reconfigure" : "signup", kCommandLineOnly)) {
            kivo_check_config(true, true, true);
            return parts.run_wizard(reconfigure, uat);
        }
    }
    if (lc_arg_is_set("version", kCommandLineOnly)) {
        std::printf("%s\n", KIVO_VERSION);
        return 0;
    }
    // A missing key counts as a request for help, unless the program runs offline. The status is 0
    // in both cases.
    if ((kivokey.empty() && !offline) || help_requested(argc, argv)) {
        print_usage(argv);
        return 0;
    }
    // No value means that no one-shot mode applied and the service should run.
    return std::nullopt;
}

void start_gps_time(timekeeping::GPSTimeSupervisor& supervisor,
                    kivo::sbs1tcp::ReadingContext& reading, kivo::sbs1tcp::MLATContext& mlat) {
    if (!reading.use_gps_time) {
        return;
    }
    // A supervisor that fails to start does not end the program: the message is printed, and the
    // return leaves the decoder of both contexts as it was.
    try {
        supervisor.start(reading.gps_device, reading.positioning_mode);
    } catch (const std::exception& e) {
        std::printf("[main][e]GPS time supervisor not started: %s\n", e.what());
        return;
    }
    // The reader and MLAT share one decoder. Both contexts must be filled before start_reader and
    // start_local_servers_and_mlat receive them.
    reading.positioning_decoder = supervisor.decoder();
    mlat.positioning_decoder = reading.positioning_decoder;
}

// Steps after the one-shot modes: everything that runs, then the stop.
int run_service(DaemonParts& parts, char** argv, const std::shared_ptr<Config>& config) {
    kivo_check_config(!is_jetvision_radarcape(), false, false);

    // Declared before the contexts that point to it, so it is destroyed after them on the early
    // return. On the normal path stop_in_order ends its thread.
    timekeeping::GPSTimeSupervisor gps_supervisor;
    kivo::sbs1tcp::ReadingContext reading;
    reading.gps_supervisor = &gps_supervisor;
    kivo::sbs1tcp::MLATContext mlat;
    mlat.gps_supervisor = &gps_supervisor;
    kivo::sbs1tcp::AppConfig app;
    if (parts.configure_receiver(app, reading, mlat) != 0) {
        // The step may have started the web interface; no thread outlives the return.
        parts.stop_web_server();
        return -1;
    }
    if (option_text("debug", "no") == "stdout") {
        parts.select_debug_output();
    }
    // From here on a first SIGINT or SIGTERM only asks for the orderly stop, and a second one ends
    // the process at once.
    install_signal_handlers();
    // The key reads "yes" while the program feeds, as the status pages expect.
    Monitor::instance().impl.set("offline-mode", app.offline ? "no" : "yes");

    start_gps_time(gps_supervisor, reading, mlat);
    // These two steps come before start_processing, which connects the sender and the controller
    // only if they already exist. The default period of 86400 seconds is one day.
    parts.make_feed_objects(
        libcommon_impl::lc_arg_numeric<std::uint32_t>("feed-reconfigure-period", 86400));
    parts.make_tarsk_controller(config);
    parts.start_processing(app);
    parts.start_reader(reading);
    parts.start_local_servers_and_mlat(mlat);
    // A stop asked for until now ends start-up here: nothing more starts, nothing claims it did.
    if (parts.synchronise_clock_at_start()) {
        // An offline run may get this far without a key, so both conditions are needed before the
        // feed starts.
        if (app.feed_enabled && !config->kivokey.empty()) {
            Monitor::instance().impl.set("kivokey", util::mask_secret(config->kivokey));
            parts.start_feed();
        }
        parts.start_raw_server();

        std::printf("[main][i]Started; SIGTERM or Ctrl-C stops\n");
        std::fflush(stdout);
        parts.run_main_loop();
    }

    // Also reached when the clock step was cut short, so the parts must accept a stop call for
    // something that was never started.
    stop_in_order(parts, gps_supervisor);
    // Does not return, which is why no return statement follows.
    finish(argv);
}

}  // namespace

// Runs the whole program on the parts it is given, so a caller can supply its own DaemonParts in
// place of the real Daemon.
int init_sbs1tcp(int argc, char** argv, DaemonParts& parts) {
    // Line-buffered before anything is written: the lines reach a pipe or the journal whole.
    std::setvbuf(stdout, nullptr, _IOLBF, 1024);
    std::setvbuf(stderr, nullptr, _IOLBF, 1024);

    // Answered before the configuration file is read, so the version can be shown whatever state
    // that file is in.
    if (is_lone_version_request(argc, argv)) {
        std::printf("%s\n", KIVO_VERSION);
        return 0;
    }
    auto& store = libcommon_impl::ArgsData::instance();
    store.argv = argv;
    store.argc = argc;
    load_config_file();

    // Shared: the tarsk feed keeps it.
    const auto config = std::make_shared<Config>();
    // Comes before the status file, the log capture and the PID file, so a validation run leaves
    // those alone.
    if (lc_arg_is_set("validate-config", kCommandLineOnly)) {
        return validate_config(*config);
    }

    // Lives until this function returns. A service that ends through finish never gets there, so
    // its destructor runs only on the early returns.
    const kivo::libcommon::KIVOGlobalInitializers initializers;
    kivo::libcommon::ConsoleLogger::set_default_level(spdlog::level::info);
    kivo::libcommon::ConsoleLogger::get_instance().set_level(spdlog::level::info);
    open_status_file();

    // Tests only that the file exists, not that it can be executed.
    g_has_piaware = ::access("/usr/bin/piaware", F_OK) == 0 ? 1 : 0;
    const bool offline = equals_yes("offline", "no");
    // Must come before the log capture: the copies have to be of the original streams, which
    // execute_again gives back to the new image.
    save_standard_streams();
    set_up_log_capture(offline, config->kivokey);

    print_logo();
    const auto pause = libcommon_impl::lc_arg_numeric<std::uint32_t>("sleep", 0);
    std::this_thread::sleep_for(std::chrono::seconds(pause));
    print_banner();
    warn_of_unread_options(argc, argv);
    write_pid_when_asked();
    csocket::toggle_sys_resolve(true);
    std::printf("[main][i]DNS mode: PING\n");

    // Tests whether a value is present, not whether it is nonzero, so a one-shot mode that ended
    // with status 0 also returns here.
    if (const auto status = run_one_shot_mode(parts, argc, argv, offline, config->kivokey)) {
        return *status;
    }
    return run_service(parts, argv, config);
}

int init_sbs1tcp(int argc, char** argv) {
    // Lives on this frame for the whole run. When the service ends through finish, the process is
    // gone before this destructor could run, so the stop steps must do the cleaning up.
    Daemon daemon;
    return init_sbs1tcp(argc, argv, daemon);
}

}  // namespace kivo::decoder
