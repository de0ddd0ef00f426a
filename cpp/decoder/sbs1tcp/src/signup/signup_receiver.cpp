// The receiver step of the sign-up wizard: the running decoders it can take over, and the menus.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sbs1tcp/signup/signup_input.h>
#include <sbs1tcp/signup/signup_wizard.h>

namespace kivo::decoder::signup {
namespace {

// Works out which receiver the feeder will read from. configure_receiver first offers to take over
// a decoder that is already running, and goes on to the menus when none is found or the owner
// declines. Either way the result is one receiver_config_t, which Wizard::settings later turns
// into configuration values by its type number. The typed host, path and arguments must pass
// storable first, because they end up in the quoted configuration file.
constexpr int kDvbtStick = 1;
constexpr int kSbs1 = 2;
constexpr int kSbs3 = 3;
constexpr int kAvr = 5;
constexpr int kUatKivo = 8;
constexpr int kUatFa = 9;
constexpr int kNetwork = 1;
constexpr int kMaxPort = 65535;

constexpr const char* kBundledDump1090 = "/usr/lib/kivo/dump1090";
constexpr const char* kWhich = "/usr/bin/which";

struct UatDecoder {
    const char* process;
    int type;
    int port;
};
// The order of the rows matters twice: uat_autoconfig takes the first one that is running, so
// dump978-kivo wins when both run, and configure_uat_receiver uses the menu choice minus 1 as the
// index.
constexpr UatDecoder kUatDecoders[] = {
    {"dump978-kivo", kUatKivo, 10978},
    {"dump978-fa", kUatFa, 30978},
};

bool file_exists(const std::string& path) {
    // F_OK asks only whether the path exists, not whether it can be read or run.
    return !path.empty() && ::access(path.c_str(), F_OK) == 0;
}

// The configuration file quotes values in double quotes, one a line.
bool storable(const std::string& text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Without the cast, the bytes of non-ASCII text would be negative where char is signed,
        // fall below 0x20 and be refused.
        const auto byte = static_cast<unsigned char>(c);
        return c == '"' || byte < 0x20 || byte == 0x7f;
    });
}

// Sets only the connection fields. The raw, basestation and multiplexer switches keep the defaults
// of receiver_config_t, since the autoconfig paths do not ask about them.
receiver_config_t network_receiver(int type, const char* host, int port) {
    receiver_config_t config;
    config.type = type;
    config.connection = kNetwork;
    config.host = host;
    config.port = port;
    return config;
}

}  // namespace

// Gives nullopt both when no decoder is found and when the owner declines; configure_receiver
// shows the menus in either case.
std::optional<receiver_config_t> Wizard::adsb_autoconfig() {
    // A running dump1090 is looked for first, so it decides the message even when PiAware is
    // installed too. Both cases end in the same configuration.
    if (check_process(m_runner, "dump1090")) {
        say("\nWe have detected that you already have a dump1090 instance running. ");
    } else if (check_process(m_runner, "faup1090") || m_piaware_installed) {
        say("\nWe have detected that you already have a PiAware application installed. ");
    } else {
        return std::nullopt;
    }
    say("We can therefore automatically configure the KIVO feeder to use the existing receiver "
        "configuration, or you can manually configure all the parameters.\n");
    if (!ask_yes_no("\nWould you like to use autoconfig (*yes*/no)$:", std::nullopt)) {
        return std::nullopt;
    }
    return network_receiver(kAvr, "127.0.0.1", 30002);
}

std::optional<receiver_config_t> Wizard::uat_autoconfig() {
    // Runs one process check per row and stops at the first match.
    const auto running = std::find_if(
        std::begin(kUatDecoders), std::end(kUatDecoders),
        [this](const UatDecoder& decoder) { return check_process(m_runner, decoder.process); });
    if (running == std::end(kUatDecoders)) {
        return std::nullopt;
    }
    say(
        fmt::format("\nWe have detected that you already have a {} instance running. We can "
                    "therefore automatically configure the KIVO feeder to use it \nor you can "
                    "manually configure all the parameters.\n",
                    running->process));
    if (!ask_yes_no("\nWould you like to use autoconfig (*yes*/no)$:", true)) {
        return std::nullopt;
    }
    // The host stays empty because settings writes only the port for the UAT types, as "uat-port".
    return network_receiver(running->type, "", running->port);
}

// m_uat alone decides between the two families of receivers. The mlat flag reaches only the ADS-B
// menu, where it adds a hint to the heading.
receiver_config_t Wizard::configure_receiver(bool mlat) {
    if (m_uat) {
        if (auto config = uat_autoconfig()) {
            return *config;
        }
        return configure_uat_receiver();
    }
    if (auto config = adsb_autoconfig()) {
        return *config;
    }
    return configure_adsb_receiver(mlat);
}

void Wizard::ask_dvbt_decoder(receiver_config_t& config) {
    // The bundled program is preferred; the search path is asked only when that file does not
    // exist.
    std::string path = kBundledDump1090;
    say("Checking for dump1090...");
    if (!file_exists(path)) {
        const std::vector<std::string> args{"dump1090"};
        const CommandResult found = m_runner.run(kWhich, args);
        // A failed search leaves the path empty, which file_exists refuses below.
        path = found.exit_code == 0 ? found.output : std::string{};
    }
    // A path that cannot be stored is reported as not found. In that case device_path is left
    // untouched and the wizard goes on to the arguments.
    if (file_exists(path) && storable(path)) {
        say("FOUND\n");
        config.device_path = path;
    } else {
        say("NOT FOUND\n");
    }
    say("\nStep 4.3 - Enter your additional dump1090 arguments or leave empty\n$:");
    // storable is true for empty text, so it does not stand in the way of leaving the arguments
    // empty.
    config.process_arguments =
        ask_until("", storable,
                  "Double quotes and control characters cannot be stored, please enter the "
                  "arguments again\n$:");
}

void Wizard::ask_network_receiver(receiver_config_t& config) {
    say("\nStep 4.3A - Please enter your receiver's IP address/hostname\n$:");
    config.host = ask_until(
        "",
        [this](const std::string& line) {
            // The order keeps the name lookup for last: it runs only for a name that is not empty
            // and can be stored.
            return !line.empty() && storable(line) && m_resolves(line);
        },
        "Value {} is incorrect, please enter a correct hostname that resolves to a valid IP!\n");
    say("\nStep 4.3B - Please enter your receiver's data port number\n$:");
    // 0 is read_option's mark for an unusable answer, so the question repeats until the port is
    // something else. If the input ends, InputEnded leaves the loop.
    while ((config.port = read_option(m_in, kMaxPort)) == 0) {
        say("Invalid port number, please enter a value between 1 and 65535 !\n");
    }
}

void Wizard::ask_serial_receiver(receiver_config_t& config) {
    say("\nStep 4.3A - Please enter your receiver's COM port number/device path\n$:");
    // The path has to exist at this moment, so a USB receiver must already be plugged in.
    config.device_path = ask_until(
        "", [](const std::string& line) { return file_exists(line) && storable(line); },
        "Entered path, {}, does not exist in the file system or is inaccessible!\n");
    say("\nStep 4.3B - Please select your receiver's data baudrate:\n"
        " 1 -   57600 | Generic AVR\n"
        " 2 -  115200 | microADSB \n"
        " 3 -  921600 | SBS1,SBS1er\n"
        " 4 - 1000000 | ModeS Beast - older configuration\n"
        " 5 - 3000000 | ModeS Beast, SBS3\n");
    // Keeps the menu number, not the rate. settings looks it up in kBaudRates, where choice 3
    // gives "921600", so this menu and that table must stay in the same order.
    config.baud_choice =
        ask_choice("Select baudrate (1-5)$:", 5, "Please choose correct baudrate!\n\n");
}

receiver_config_t Wizard::configure_adsb_receiver(bool mlat) {
    say(fmt::format("\nStep 4.1 - Receiver selection{}:\n\n",
                    mlat ? " (in order to run MLAT please use DVB-T stick with dump1090 utility "
                           "bundled with kivofeed)"
                         : ""));
    say(" 1 - DVBT Stick (USB)\n"
        " -----------------------------------------------------\n"
        " 2 - SBS1/SBS1er (USB/Network)\n"
        " 3 - SBS3 (USB/Network)\n"
        " 4 - ModeS Beast (USB/Network)\n"
        " 5 - AVR Compatible (DVBT over network, etc)\n"
        " 6 - microADSB (USB/Network)\n");
    receiver_config_t config;
    // The menu number is stored as the type itself and settings chooses the receiver name by it,
    // so renumbering the menu would change what is saved.
    config.type = ask_choice("\nEnter your receiver type (1-6)$:", 6,
                             "Please choose correct receiver type!\n\n");
    // A stick is driven through dump1090 and skips the connection question, so config.connection
    // keeps its default.
    if (config.type == kDvbtStick) {
        ask_dvbt_decoder(config);
    } else {
        say("\nStep 4.2 - Please select connection type:\n\n"
            " 1 - Network connection\n"
            " 2 - USB directly to this computer\n");
        config.connection = ask_choice("\nEnter your connection type (1-2)$:", 2,
                                       "Please choose correct connection type!\n\n");
        if (config.connection == kNetwork) {
            ask_network_receiver(config);
        } else {
            ask_serial_receiver(config);
        }
    }
    // Only the port named in the question depends on the type: 30002 for a stick, 30334 for the
    // others, which is also the port in g_raw_server_params.
    config.raw = ask_yes_no(
        fmt::format("\nStep 5.1 - Would you like to enable RAW data feed on port {} (yes/*no*)$:",
                    config.type == kDvbtStick ? 30002 : 30334),
        false);
    config.basestation = ask_yes_no(
        "\nStep 5.2 - Would you like to enable Basestation data feed on port 30003 (yes/no)$:",
        false);
    if (config.type == kSbs1 || config.type == kSbs3) {
        config.multiplexer = ask_yes_no(
            "\nStep 5.3 - Would you like to enable SBS/Basestation RAW data feed on port 20072 "
            "(yes/no)$:",
            false);
    }
    return config;
}

receiver_config_t Wizard::configure_uat_receiver() {
    say("\nStep 4.1 - Receiver selection:\n\n"
        " 1 - DVBT Stick (DUMP978-KIVO RAW UDP)\n"
        " 2 - DVBT Stick (DUMP978-FA RAW TCP)\n\n");
    const int choice = ask_choice("Select your receiver type (1-2)$:", 2,
                                  "Please choose one of the supported receivers!\n\n");
    // Choice 2 takes row 1, dump978-fa, with its type 9 and port 30978.
    const UatDecoder& decoder = kUatDecoders[choice - 1];
    receiver_config_t config = network_receiver(decoder.type, "", decoder.port);
    say(
        fmt::format("\nStep 4.2 - Please enter the UAT raw data port number or leave empty for "
                    "default ({})\n$:",
                    config.port));
    // A result of 0 leaves the decoder's default port in place.
    if (const int port = read_option(m_in, kMaxPort)) {
        config.port = port;
    }
    return config;
}

}  // namespace kivo::decoder::signup
