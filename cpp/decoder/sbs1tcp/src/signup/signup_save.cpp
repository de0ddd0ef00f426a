// The end of the sign-up wizard: the registration, the configuration file and the service.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <libcommon/options.h>
#include <sbs1tcp/settings/config_file.h>
#include <sbs1tcp/signup/signup_wizard.h>

namespace kivo::decoder::signup {
namespace {

// Finishes the sign-up. submit_and_save registers the receiver where needed, builds the
// configuration values with settings, saves them and ends in restart_service. The registration
// comes first because its answer may carry the sharing key that has to be saved. The result is 0
// on success, -1 when the registration fails and 1 when saving or the service commands fail;
// settings can also leave by throwing WizardExit. On a reconfiguration nothing is registered or
// restarted, and the owner is told which commands to run.
constexpr const char* kPgrep = "/usr/bin/pgrep";
constexpr const char* kSystemctl = "/usr/bin/systemctl";
constexpr int kNetwork = 1;

// The receiver setting by receiver type, over the network and over USB.
struct ReceiverNames {
    int type;
    const char* network;
    const char* usb;
};
// Types 1, 8 and 9 are left out on purpose of the lookup: settings handles them in branches of
// their own. Over the network, types 5 and 6 share one name.
constexpr ReceiverNames kReceiverNames[] = {
    {2, "sbs1tcp", "sbs1usb"}, {3, "sbs3tcp", "sbs3usb"},   {4, "beast-tcp", "beast"},
    {5, "avr-tcp", "avr"},     {6, "avr-tcp", "microadsb"},
};
// The baud rates of the menu's choices 1 to 5.
constexpr const char* kBaudRates[] = {"57600", "115200", "921600", "1000000", "3000000"};

const char* yes_no(bool value) {
    return value ? "yes" : "no";
}

int run_systemctl(CommandRunner& runner, const char* verb, const std::string& unit) {
    const std::vector<std::string> args{verb, unit};
    return runner.run(kSystemctl, args).exit_code;
}

// A serial receiver's settings; the multiplexer is only offered for the SBS receivers.
void add_serial_settings(const receiver_config_t& config,
                         std::map<std::string, std::string>& values) {
    if (!config.device_path.empty()) {
        values["path"] = config.device_path;
    }
    // The bounds protect the table lookup: choice 5 reads index 4, "3000000", and a choice outside
    // 1 to 5 writes no baud rate at all.
    if (config.baud_choice >= 1 && config.baud_choice <= 5) {
        values["baudrate"] = kBaudRates[config.baud_choice - 1];
    }
    if (config.type == 2 || config.type == 3) {
        values["mpx"] = yes_no(config.multiplexer);
    }
}

}  // namespace

// pgrep exits with 0 when at least one process matches. It treats the name as a pattern, so
// "dump1090" also finds a process with a longer name that contains it.
bool check_process(CommandRunner& runner, const std::string& name) {
    const std::vector<std::string> args{name};
    return runner.run(kPgrep, args).exit_code == 0;
}

// Has three results: enabled, not enabled, and nullopt when the state could not be found out.
// Callers must keep the last two apart.
std::optional<bool> is_service_enabled(CommandRunner& runner, const std::string& unit) {
    const std::vector<std::string> args{"is-enabled", unit};
    const CommandResult result = runner.run(kSystemctl, args);
    // 0 to 3 are systemctl's answers; anything else (or no program) says nothing.
    if (result.exit_code < 0 || result.exit_code > 3) {
        return std::nullopt;
    }
    // The whole text has to match, so "enabled-runtime" or "static" counts as not enabled.
    return result.output == "enabled";
}

std::map<std::string, std::string> Wizard::settings(const std::string& key, bool mlat,
                                                    const receiver_config_t& config) {
    std::map<std::string, std::string> values;
    values["kivokey"] = key;
    const bool network = config.connection == kNetwork;
    const auto names =
        std::find_if(std::begin(kReceiverNames), std::end(kReceiverNames),
                     [&config](const ReceiverNames& n) { return n.type == config.type; });
    if (config.type == 1) {
        values["receiver"] = "dvbt";
        // Written even when empty, unlike the path of a serial receiver, which is left out then.
        values["path"] = config.device_path;
        values["procargs"] = config.process_arguments;
    } else if (names != std::end(kReceiverNames)) {
        values["receiver"] = network ? names->network : names->usb;
        if (!network) {
            add_serial_settings(config, values);
        } else if (!config.host.empty()) {
            values["host"] = fmt::format("{}:{}", config.host, config.port);
        }
    } else if (config.type == 8 || config.type == 9) {
        values["receiver"] = config.type == 8 ? "uat-kivo" : "uat-tcp";
        values["uat-port"] = std::to_string(config.port);
    } else {
        say("No valid receiver configured, terminating!");
        // submit_and_save calls this function outside its try block, so the exception passes
        // through it and nothing is saved.
        throw WizardExit{255};
    }
    // A UAT setup gets none of these four entries. Otherwise both MLAT entries follow the one mlat
    // answer.
    if (!m_uat) {
        values["bs"] = yes_no(config.basestation);
        values["raw"] = yes_no(config.raw);
        values["mlat-without-gps"] = yes_no(mlat);
        values["mlat"] = yes_no(mlat);
    }
    return values;
}

int Wizard::submit_and_save(bool reconfigure, const std::string& key, const std::string& email,
                            bool mlat, const receiver_config_t& config,
                            const std::optional<receiver_location_t>& location) {
    std::string sharing_key = key;
    bool new_key = false;
    // An update without a location would overwrite the registered antenna position, which
    // MLAT depends on; the registration then stays as it is.
    if (!reconfigure && (key.empty() || mlat) && location) {
        // An empty key makes submit register a new receiver. With a key it sends an update, which
        // happens here only when MLAT is on.
        const auto answer =
            m_service.submit(key, email, *location, m_flavour.feed_type, m_flavour.service);
        // Nothing has been written yet, so a failed registration leaves the configuration file as
        // it was.
        if (!answer) {
            return -1;
        }
        // An update answer may leave the key out; the key it updated stays valid.
        if (!answer->empty()) {
            // Must come before the assignment below, or the two would always be equal. An update
            // that returns the same key leaves new_key false, and the key is not printed if saving
            // fails.
            new_key = *answer != sharing_key;
            sharing_key = *answer;
        }
    }
    const auto values = settings(sharing_key, mlat, config);

    say(fmt::format("\nSaving settings to {}...",
                    libcommon_impl::lc_arg("config-file", "/etc/kivofeed.ini")));
    bool saved = false;
    // An exception is treated like a false result, so the owner still gets the error message and
    // sees a new key that would otherwise be lost.
    try {
        saved = kivo_save_config(values);
    } catch (const std::exception&) {
        saved = false;
    }
    if (!saved) {
        say("ERROR\n");
        if (!reconfigure) {
            say("Settings could not be saved, you have successfully signed up though...\n");
        }
        // Shown once, on the owner's terminal only: nowhere else holds the new key yet.
        if (new_key) {
            say(fmt::format("Your sharing key is {} - please keep it, it could not be stored!\n",
                            sharing_key));
        }
        return 1;
    }
    say("OK\n");
    return restart_service(reconfigure);
}

int Wizard::restart_service(bool reconfigure) {
    const std::string service = m_flavour.service;
    const std::optional<bool> enabled = is_service_enabled(m_runner, service);
    if (reconfigure) {
        say("Settings saved, please restart the application by running the command(s) below to "
            "use new configuration!\n");
        // An unknown state also differs from true, so the enable command is printed in that case
        // too.
        if (enabled != true) {
            say(fmt::format("sudo systemctl enable {}\n", service));
        }
        say(fmt::format("sudo systemctl restart {}\n", service));
        return 0;
    }
    say(fmt::format("Settings saved, attempting to enable and start the {} service\n", service));
    // Tests whether the state is unknown, not whether the service is disabled; the value itself is
    // read further down.
    if (!enabled) {
        say(fmt::format("Could not determine if the {} service is enabled!\n", service));
        say(fmt::format("Please make sure to enable and start {} with the following two commands:",
                        service));
        say(fmt::format("sudo systemctl enable {}\n", service));
        say(fmt::format("sudo systemctl start {}\n", service));
        return 1;
    }
    if (!*enabled) {
        // Enabling comes first, and a failure returns before the restart, so the service is not
        // touched any further.
        if (run_systemctl(m_runner, "enable", service) != 0) {
            say(fmt::format("Failed to enable {} service!\n", service));
            return 1;
        }
        say(fmt::format("Enabled {} service...OK\n", service));
    }
    // A restart also starts a service that is stopped, so one command covers both cases, and a
    // running service comes up again with the new settings.
    if (run_systemctl(m_runner, "restart", service) != 0) {
        say(fmt::format("Failed to restart {} service!\n", service));
        return 1;
    }
    say(fmt::format("Restarted {} service...OK\n", service));
    say(fmt::format("All done, you can check the status by using the {}-status command\n",
                    service));
    return 0;
}

}  // namespace kivo::decoder::signup
