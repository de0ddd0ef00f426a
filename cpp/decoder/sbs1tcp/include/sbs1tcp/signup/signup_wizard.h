// The interactive terminal dialogue that registers and sets up a new receiver.

#pragma once

#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <libcommon/simple_curl.h>
#include <sbs1tcp/daemon/command_runner.h>
#include <sbs1tcp/signup/signup_service.h>

// The sign-up wizard: a one-shot dialogue on the terminal that registers a receiver with the
// service (or reuses a sharing key), asks for the receiver, writes the configuration file and
// enables and restarts the system service.
namespace kivo::decoder::signup {

// The receiver answers.
struct receiver_config_t {
    // 1 DVB-T stick, 2 SBS-1/SBS-1er, 3 SBS-3, 4 Mode-S Beast, 5 AVR compatible, 6 microADSB,
    // 8 UAT decoder over UDP (dump978-kivo), 9 UAT decoder over TCP (dump978-fa); 0 none.
    int type = 0;
    int connection = 0;       // 1 network, 2 USB or serial; 0 not asked
    int baud_choice = 0;      // 1..5 of the baud-rate menu
    std::string device_path;  // serial device, or the DVB-T stick's decoder program
    std::string host;
    int port = 0;  // receiver's data port, or the UAT decoder's
    std::string process_arguments;
    bool raw = false;
    bool multiplexer = false;
    bool basestation = false;
};

// What differs between the 1090 MHz and the 978 MHz feeder.
struct Flavour {
    const char* label;
    const char* feed_type;
    const char* service;  // the systemd unit that runs the feeder
};
inline constexpr Flavour kAdsbFlavour{"ADS-B", "adsb", "kivofeed"};
inline constexpr Flavour kUatFlavour{"UAT", "uat", "dazeded-adur"};

// Ends the dialogue at once with the status (a refusal the owner gave up on, no receiver).
struct WizardExit {
    int status;
};

// What the wizard talks to: start_wizard gives it the terminal, the service and the system.
struct WizardDependencies {
    std::istream& input;
    std::ostream& output;
    CommandRunner& runner;
    kivo::libcommon::ISimpleHttpClient& http;
    // Whether the receiver's host name or address resolves to at least one address.
    std::function<bool(const std::string& host)> resolves;
};

// What the wizard knows of the machine before it asks.
struct WizardOptions {
    bool piaware_installed = false;
};

// The whole dialogue on the terminal (standard input, else /dev/tty) against the service; the
// process exit status (-1 gives 255). The second form runs the platform commands through
// runner.
int start_wizard(bool reconfigure, bool uat);
int start_wizard(bool reconfigure, bool uat, CommandRunner& runner);

// Whether a process of that name runs (/usr/bin/pgrep).
bool check_process(CommandRunner& runner, const std::string& name);
// Whether the systemd unit is enabled; nothing when systemctl cannot tell.
std::optional<bool> is_service_enabled(CommandRunner& runner, const std::string& unit);

class Wizard {
public:
    using Dependencies = WizardDependencies;
    using Options = WizardOptions;

    Wizard(const Dependencies& dependencies, Options options, bool uat);

    // The dialogue from the welcome text to the service restart; the exit status.
    int run(bool reconfigure);

    receiver_config_t configure_adsb_receiver(bool mlat);
    receiver_config_t configure_uat_receiver();
    // One pass of the location step: the confirmed location, or nothing to ask again.
    // Throws WizardExit when the owner gives up after a refusal or after the third check in a
    // row without an answer.
    std::optional<receiver_location_t> configure_location(const std::string& email, bool mlat);
    // Registers when needed, saves the settings and brings the service up; the exit status.
    int submit_and_save(bool reconfigure, const std::string& key, const std::string& email,
                        bool mlat, const receiver_config_t& config,
                        const std::optional<receiver_location_t>& location);

    // The configuration file's settings for these answers. Throws WizardExit (255) for a
    // receiver type that has none.
    std::map<std::string, std::string> settings(const std::string& key, bool mlat,
                                                const receiver_config_t& config);

private:
    void say(std::string_view text);
    std::string ask_email();
    // The sharing key typed and verified, or empty for a new registration.
    std::string ask_sharing_key(const std::string& email);
    receiver_config_t configure_receiver(bool mlat);
    std::optional<receiver_config_t> adsb_autoconfig();
    std::optional<receiver_config_t> uat_autoconfig();
    void ask_network_receiver(receiver_config_t& config);
    void ask_serial_receiver(receiver_config_t& config);
    void ask_dvbt_decoder(receiver_config_t& config);
    // Reads lines until one is accepted: prompt before each, error after each refused one (with
    // the line in place of "{}").
    std::string ask_until(std::string_view prompt,
                          const std::function<bool(const std::string&)>& accept,
                          std::string_view error);
    // Repeats the question until yes or no (or the default for an empty answer).
    bool ask_yes_no(std::string_view question, std::optional<bool> def);
    // Repeats the prompt until a choice 1..maximum, printing error after each other answer.
    int ask_choice(std::string_view prompt, int maximum, std::string_view error);
    float ask_coordinate(std::string_view prompt, float limit, std::string_view error);
    int ask_altitude();
    // Brings up the service after a save; the exit status.
    int restart_service(bool reconfigure);

    std::istream& m_in;
    std::ostream& m_out;
    CommandRunner& m_runner;
    SignupService m_service;
    std::function<bool(const std::string&)> m_resolves;
    bool m_piaware_installed;
    bool m_uat;
    Flavour m_flavour;
    int m_unanswered_checks = 0;  // location checks in a row that got no usable answer
};

}  // namespace kivo::decoder::signup
