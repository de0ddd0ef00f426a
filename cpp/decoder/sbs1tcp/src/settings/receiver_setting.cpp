// The receiver branch of the configuration step: the receiver setting chooses the reader's
// driver, its connection string and the local servers.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <libcommon/util_file.h>
#include <sbs1tcp/daemon/startup.h>
#include <sbs1tcp/settings/receiver_config.h>
#include <sbs1tcp/settings/receiver_globals.h>

#include "settings/option_text.h"

namespace kivo::decoder {
namespace {

// How a row builds the connection string.
enum class Connection {
    None,
    DvbtDecoder,  // "exe://" and the decoder command
    UsbPathCut,   // `path` cut at its first "@"; set only when not empty
    UsbPath,      // `path`
    Sbs1Host,     // `host` split into address and g_sbs1_port
    Host,         // prefix + `host`
    Serial,       // prefix + `path` + "@" + `baudrate`
};

struct ReceiverRow {
    std::string_view setting;
    ReceiverType type;
    const char* name;  // null: the name stays
    Connection connection;
    const char* prefix;
    const char* address_default;    // of `host` or `path`
    const char* speed_default;      // of `baudrate`
    const char* beast_cfg_default;  // null: g_beast_config stays
    int sbs1_type;                  // 0: stays
    eMLATcompatibility mlat;        // Unknown: not reported
};

using enum Connection;
using enum eMLATcompatibility;
constexpr const char* kBeastTcpHost = "192.168.1.170:10000";
constexpr const char* kSerialDevice = "/dev/ttyUSB0";

using T = ReceiverType;

// Each row on two lines: the setting, type, name, connection and prefix; then the defaults of
// the address (`host` or `path`), speed and Beast letters, the SBS-1 variant and MLAT.
// clang-format off
constexpr std::array<ReceiverRow, 17> kReceivers = {{
    {"dvbt",          T::BeastAvr,  "DVBT",        DvbtDecoder, "",
         "/usr/lib/kivo/dump1090",    nullptr,   nullptr, 0,            Unknown},
    {"dvbt-mr",       T::BeastAvr,  "DVBT",        DvbtDecoder, "",
         "/usr/lib/kivo/mr-dump1090", nullptr,   nullptr, 0,            Unknown},
    // the name and the variant only when the path names a speed
    {"sbs1usb",       T::Sbs1Usb,   nullptr,       UsbPathCut,  "",
         "",                          nullptr,   nullptr, 0,            Incompatible},
    {"sbs3usb",       T::Sbs1Usb,   "SBS3",        UsbPath,     "",
         "",                          nullptr,   nullptr, kSbs3,        Incompatible},
    {"sbs1tcp",       T::Sbs1Tcp,   "SBS1",        Sbs1Host,    "",
         kBeastTcpHost,               nullptr,   nullptr, kSbs1,        Incompatible},
    {"sbs3tcp",       T::Sbs1Tcp,   "SBS3",        Sbs1Host,    "",
         kBeastTcpHost,               nullptr,   nullptr, kSbs3,        Incompatible},
    {"basestation",   T::Sbs1Tcp,   "Basestation", Sbs1Host,    "",
         "127.0.0.1:30006",           nullptr,   nullptr, kBaseStation, Incompatible},
    // may switch to PiAware's Beast output
    {"avr-tcp",       T::BeastAvr,  "AVR-TCP",     Host,        "avr-tcp://",
         "localhost:30002",           nullptr,   nullptr, 0,            Unknown},
    {"avr",           T::BeastAvr,  "AVR-USB",     Serial,      "avr://",
         kSerialDevice,               "115200",  nullptr, 0,            Incompatible},
    {"microadsb",     T::MicroAdsb, nullptr,       Serial,      "avr://",
         kSerialDevice,               "115200",  nullptr, 0,            Incompatible},
    {"beast",         T::BeastAvr,  nullptr,       Serial,      "",
         kSerialDevice,               "3000000", "CEg",   0,            Unknown},
    {"beast-tcp",     T::BeastAvr,  nullptr,       Host,        "tcp://",
         kBeastTcpHost,               nullptr,   "CEg",   0,            Unknown},
    {"radarcape",     T::Radarcape, nullptr,       Serial,      "",
         kSerialDevice,               "3000000", "CEG",   0,            Unknown},
    {"radarcape-tcp", T::Radarcape, nullptr,       Host,        "tcp://",
         kBeastTcpHost,               nullptr,   "CEG",   0,            GpsNanoseconds},
    // the UAT reader takes its own port option
    {"uat-tcp",       T::UatTcp,    nullptr,       None,        "",
         nullptr,                     nullptr,   nullptr, 0,            Unknown},
    {"uat-udp",       T::UatUdp,    nullptr,       None,        "",
         nullptr,                     nullptr,   nullptr, 0,            Unknown},
    {"uat-kivo",      T::UatUdp,    nullptr,       None,        "",
         nullptr,                     nullptr,   nullptr, 0,            Unknown},
}};
// clang-format on

constexpr std::array<std::string_view, 4> kMultiplexerSettings = {"sbs1tcp", "sbs1usb", "sbs3tcp",
                                                                  "sbs3usb"};
constexpr std::uint16_t kSbs1DefaultPort = 10001;
constexpr std::string_view kUpdater = "/usr/lib/kivo/kivofeed_updater.sh";

CommandResult run(const ReceiverConfigDependencies& dependencies, const char* program,
                  std::vector<std::string> args) {
    CommandRunner& runner =
        dependencies.commands != nullptr ? *dependencies.commands : system_command_runner();
    return runner.run(program, args);
}

// The leading decimal digits of text; 0 without any.
std::uint64_t leading_number(std::string_view text) {
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

void report_automatic_updates(const ReceiverConfigDependencies& dependencies) {
    // Five schedule fields, the user and the updater, as the updater's cron line has them.
    const std::string pattern =
        "^([0-9]+|\\*)([[:space:]]+([0-9]+|\\*)){4}[[:space:]]+root[[:space:]]+" +
        std::string(kUpdater);
    const CommandResult found =
        run(dependencies, "/bin/grep", {"-E", pattern, "/etc/cron.d/kivofeed_updater"});
    const bool enabled = found.exit_code == 0 && found.output.find(kUpdater) != std::string::npos;
    std::printf("[main][i]Automatic updates are %s\n", enabled ? "ENABLED" : "DISABLED");
}

// The decoder's argument vector: the program, `procargs` split at blanks, --raw and, for MLAT
// without GPS, --mlat. The reader runs it without a shell.
std::vector<std::string> dvbt_decoder_command(const ReceiverRow& row) {
    std::vector<std::string> words{
        util::realpath(option_text("path", row.address_default).c_str())};
    const std::string procargs = option_text("procargs", "");
    for (std::size_t at = 0; at < procargs.size();) {
        const std::size_t end = std::min(procargs.find(' ', at), procargs.size());
        if (end > at) {
            words.push_back(procargs.substr(at, end - at));
        }
        at = end + 1;
    }
    words.emplace_back("--raw");
    if (g_mlat_without_gps) {
        words.emplace_back("--mlat");
    }
    return words;
}

// False when another dump1090 holds the DVB-T stick.
bool configure_dvbt(const ReceiverRow& row, const ReceiverConfigDependencies& dependencies) {
    const CommandResult running = run(dependencies, "/usr/bin/pgrep", {"dump1090"});
    if (running.exit_code == 0 && !running.output.empty()) {
        std::printf("[e]There seems to be at least one instance of dump1090 running:\n");
        std::printf("[e]%s\n", running.output.c_str());
        std::printf("[e]Please change receiver type to avr-tcp or kill the dump1090 process!\n");
        std::printf("[e]More information available in the manual\n");
        return false;
    }
    g_receiver_device_path = fmt::format("exe://{}", fmt::join(dvbt_decoder_command(row), " "));
    const CommandResult unloaded = run(dependencies, "/sbin/rmmod", {"dvb_usb_rtl28xxu"});
    if (unloaded.exit_code == 0) {
        std::printf("OK\n");
    } else {
        std::printf("ERROR: %s\n", unloaded.output.c_str());
    }
    g_raw_server_params.port = kDvbtRawServerPort;
    return true;
}

// With PiAware installed and its MLAT client running, its dump1090 serves Beast frames on
// port 30005; they carry the timestamps that the AVR text lacks.
void apply_piaware_rule(const ReceiverConfigDependencies& dependencies) {
    if (g_has_piaware == 0) {
        return;
    }
    const CommandResult mlat_client = run(dependencies, "/usr/bin/pgrep", {"-f", "fa-mlat-client"});
    if (leading_number(mlat_client.output) == 0) {
        return;
    }
    const CommandResult listeners = run(dependencies, "/bin/netstat", {"-nlt"});
    std::size_t beast_listeners = 0;
    for (std::size_t at = listeners.output.find("0.0.0.0:30005"); at != std::string::npos;
         at = listeners.output.find("0.0.0.0:30005", listeners.output.find('\n', at))) {
        ++beast_listeners;
    }
    if (beast_listeners == 0) {
        return;
    }
    g_receiver_device_path = "tcp://localhost:30005";
    g_receiver_type_str = "DVBT-TCP-BEAST-RAW";
    g_beast_config = "Cg";
    g_has_piaware = 2;
}

void configure_sbs1_host(const ReceiverRow& row) {
    const std::string host = option_text("host", row.address_default);
    const auto colon = host.find(':');
    if (colon == std::string::npos) {
        g_sbs1_port = kSbs1DefaultPort;
        g_receiver_device_path = host;
        return;
    }
    // A port beyond 16 bits is no port; 0 lets the connection fail visibly.
    const std::uint64_t port = leading_number(std::string_view(host).substr(colon + 1));
    g_sbs1_port = port <= 0xffff ? static_cast<std::uint16_t>(port) : 0;
    g_receiver_device_path = host.substr(0, colon);
}

void configure_usb_path_cut() {
    std::string path = option_text("path", "");
    const auto at = path.find('@');
    if (at != std::string::npos) {
        path.resize(at);
        g_receiver_type_str = "SBS1";
        g_sbs1_type = kSbs1;
    }
    if (!path.empty()) {
        g_receiver_device_path = path;
    }
}

// False when start-up must end.
bool configure_connection(const ReceiverRow& row, const ReceiverConfigDependencies& dependencies) {
    switch (row.connection) {
        case None:
            return true;
        case DvbtDecoder:
            return configure_dvbt(row, dependencies);
        case UsbPathCut:
            configure_usb_path_cut();
            return true;
        case UsbPath:
            g_receiver_device_path = option_text("path", row.address_default);
            return true;
        case Sbs1Host:
            configure_sbs1_host(row);
            return true;
        case Host:
            g_receiver_device_path = row.prefix + option_text("host", row.address_default);
            return true;
        case Serial:
            g_receiver_device_path =
                fmt::format("{}{}@{}", row.prefix, option_text("path", row.address_default),
                            option_text("baudrate", row.speed_default));
            return true;
    }
    return true;
}

// decoder_serves: the DVB-T decoder serves the network itself and already holds the ports.
void configure_local_servers(std::string_view setting, bool decoder_serves) {
    if (option_is("raw", "no", "yes")) {
        if (decoder_serves) {
            std::printf("[w]Detected --net argument for dump1090, disabling internal RAW feed!\n");
        } else {
            g_start_raw_server = true;
        }
    }
    if (option_is("bs", "no", "yes")) {
        if (decoder_serves) {
            std::printf("[w]Detected --net argument for dump1090, disabling internal BS feed!\n");
        } else {
            g_start_basestation_server = true;
            g_basestation_server_params.port = kBaseStationServerPort;
            g_output_type = kOutputBaseStation;
        }
    }
    if (option_is("mpx", "no", "yes") &&
        std::find(kMultiplexerSettings.begin(), kMultiplexerSettings.end(), setting) !=
            kMultiplexerSettings.end()) {
        g_start_sbs_multiplexer = true;
        g_multiplexer_server_params.port = kMultiplexerServerPort;
    }
}

}  // namespace

bool is_receiver_setting(std::string_view setting) {
    return std::any_of(kReceivers.begin(), kReceivers.end(),
                       [&](const ReceiverRow& r) { return r.setting == setting; });
}

bool configure_receiver_setting(const std::string& setting,
                                const ReceiverConfigDependencies& dependencies) {
    report_automatic_updates(dependencies);
    g_mlat_without_gps = option_is("mlat-without-gps", "no", "yes");

    const auto row = std::find_if(kReceivers.begin(), kReceivers.end(),
                                  [&](const ReceiverRow& r) { return r.setting == setting; });
    bool decoder_serves = false;
    if (row == kReceivers.end()) {
        std::printf("[e]Unsupported receiver type: %s\n",
                    setting.empty() ? "not-defined" : setting.c_str());
    } else {
        g_receiver_type = row->type;
        if (row->name != nullptr) {
            g_receiver_type_str = row->name;
        }
        if (row->sbs1_type != 0) {
            g_sbs1_type = row->sbs1_type;
        }
        if (row->beast_cfg_default != nullptr) {
            g_beast_config = option_text("beast-cfg", row->beast_cfg_default);
        }
        if (!configure_connection(*row, dependencies)) {
            return false;
        }
        decoder_serves = row->connection == DvbtDecoder &&
                         g_receiver_device_path.find("--net") != std::string::npos;
        if (row->setting == "avr-tcp") {
            apply_piaware_rule(dependencies);
        }
        if (row->mlat != Unknown && dependencies.mlat_mark_receiver_compatibility) {
            dependencies.mlat_mark_receiver_compatibility(row->mlat);
        }
    }
    configure_local_servers(setting, decoder_serves);
    return true;
}

}  // namespace kivo::decoder
