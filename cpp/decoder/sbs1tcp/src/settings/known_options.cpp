// The list of known options and the warning that names unknown ones.

#include <sbs1tcp/settings/known_options.h>

#include <algorithm>
#include <array>

#include <libcommon/service_hosts.h>
#include <libcommon/util_text.h>

namespace kivo::decoder {
namespace {

namespace hosts = kivo::libcommon::service_hosts;

// `autostart` and `dns-mode` are missing on purpose: a save carries them through the file,
// but nothing acts on them.
constexpr auto kKnownOptions = std::to_array<std::string_view>({
    "?",
    "43",
    "baudrate",
    "beast-cfg",
    "bind-interface",
    "bs",
    "config-file",
    "curl_max_buffer_mb",
    "debug",
    "extended-mode-s",
    "extended-ui",
    "feed-reconfigure-period",
    "force-local-time",
    "force-volunteer-mlat",
    "gps-ip",
    "gps-mode",
    "gps-time",
    "gt",
    "help",
    "host",
    "http-listen-port",
    "http-timeout",
    "httpd",
    "httpd-home",
    "hwaddr",
    "ignore-time-jumps",
    "json-file",
    "kivokey",
    "local-config-cache-path",
    "log-base",
    "log-path",
    "log-precise-time",
    "log-rotate",
    "logmode",
    "logpath",
    "low-latency-config-reload-interval-sec",
    "low-latency-offline-buffer-max-size-mb",
    "low-latency-offline-buffer-min-available-space-mb",
    "low-latency-offline-buffer-save-interval-sec",
    "lpmap",
    "lpmap-storage-path",
    "mlat",
    "mlat-force-timesync",
    "mlat-mode",
    "mlat-server",
    "mlat-server-port",
    "mlat-ts-ac",
    "mlat-without-gps",
    "monitor-file",
    "mpx",
    "net-host",
    "net-port",
    "net-proto",
    "no-stats",
    "ntp-server",
    "offline",
    "path",
    "procargs",
    "quiet",
    "raw",
    "raw-base-path",
    "raw-record",
    "raw-stdout",
    "receiver",
    "reconfigure",
    "reduce-timestamp-resolution",
    "self-kill",
    "signup",
    "sleep",
    "system",
    "time-sync-interval",
    "timestamper",
    "uat",
    "uat-host",
    "uat-port",
    "unit",
    "use-http",
    "validate-config",
    "version",
    "windowmode",
    "write-pid",
    hosts::kSignupHostOption,
    hosts::kTarskFeedHostOption,
    hosts::kTimeServerOption,
    hosts::kTimeServerPortOption,
    hosts::kStatisticsHostOption,
    hosts::kFeedConfigHostOption,
});

}  // namespace

// The span views a table with static storage, so it stays valid for the whole run and callers need
// no copy.
std::span<const std::string_view> known_option_names() {
    return kKnownOptions;
}

// Collects the words that look like options but are not in the table, in command-line order and
// with repeats kept. Words without a leading dash, such as a program path, are passed over.
std::vector<std::string> unread_command_line_options(std::span<char* const> arguments) {
    std::vector<std::string> unread;
    for (const char* argument : arguments) {
        // The null test has to come first, because the next one reads the first character. An
        // empty argument has only its terminator there and is skipped too. kShortHelp leaves here,
        // before the lookup that accepts only names after two dashes.
        if (argument == nullptr || argument[0] != '-' || argument == kShortHelp) {
            continue;
        }
        // Without "=" find gives npos and substr takes the whole word. "--foo=bar" becomes
        // "--foo", so the value never reaches the warning.
        const std::string_view given =
            std::string_view(argument).substr(0, std::string_view(argument).find('='));
        // A single dash gives an empty name, so "-raw" is reported although "raw" is in the table.
        const std::string_view name =
            given.starts_with("--") ? given.substr(2) : std::string_view{};
        // The match is exact and case-sensitive. A bare "--" has an empty name and counts as
        // unknown.
        const bool known =
            !name.empty() && std::ranges::find(kKnownOptions, name) != kKnownOptions.end();
        if (!known) {
            unread.emplace_back(given);
        }
    }
    return unread;
}

// An empty list gives an empty string, not a bare heading. "--foo" and "-x" give one line ending
// in "effect: --foo, -x".
std::string unread_options_warning(const std::vector<std::string>& options) {
    if (options.empty()) {
        return {};
    }
    std::string line = "[main][w]Unknown command-line options, without effect:";
    const char* separator = " ";
    for (const auto& option : options) {
        line += separator;
        // A line break inside an argument would otherwise split the one-line message.
        line += util::escape_control_chars(option);
        separator = ", ";
    }
    line += '\n';
    return line;
}

}  // namespace kivo::decoder
