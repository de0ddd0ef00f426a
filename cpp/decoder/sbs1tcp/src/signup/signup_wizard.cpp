// The sign-up dialogue's flow: key, location, receiver, then saving.

#include <sbs1tcp/signup/signup_wizard.h>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iostream>
#include <memory>

#include <fmt/format.h>
#include <libcommon/csocket.h>
#include <libcommon/options.h>
#include <libcommon/service_hosts.h>
#include <libcommon/util_file.h>
#include <sbs1tcp/daemon/startup.h>
#include <sbs1tcp/settings/config_file.h>
#include <sbs1tcp/signup/signup_input.h>

#include "settings/option_text.h"

namespace kivo::decoder::signup {

namespace service_hosts = kivo::libcommon::service_hosts;
namespace {

// Counted in bytes of the typed line. Only the length is judged here, so whether the characters
// make a real key is left to the service.
constexpr std::size_t kSharingKeyLength = 16;
// Both limits are inclusive and apply to the value without its sign: 80 and -80 pass, 80.1 does
// not.
constexpr float kLatitudeLimit = 80;
constexpr float kLongitudeLimit = 180;
// Positions this close to the equator or the prime meridian are mostly a forgotten sign or an
// unset value.
constexpr float kCoordinateMinimum = 0.05f;
constexpr int kAltitudeMaximum = 19999;
// Location checks without a usable answer before the owner is asked whether to go on.
constexpr int kUnansweredChecksBeforeAsking = 3;

}  // namespace

// The service gets the same output stream as the wizard, so its progress texts appear in order
// between the prompts. The flavour is picked once here and supplies the label and feed type for
// every later step.
Wizard::Wizard(const Dependencies& dependencies, Options options, bool uat)
    : m_in(dependencies.input),
      m_out(dependencies.output),
      m_runner(dependencies.runner),
      m_service(dependencies.http, dependencies.output),
      m_resolves(dependencies.resolves),
      m_piaware_installed(options.piaware_installed),
      m_uat(uat),
      m_flavour(uat ? kUatFlavour : kAdsbFlavour) {}

// Flushed each time because most prompts end without a newline and could otherwise stay in the
// buffer while the wizard already waits for the answer.
void Wizard::say(std::string_view text) {
    m_out << text << std::flush;
}

// An empty result from read_bool means the answer could not be used, and the question is put
// again. Callers that pass nullopt for def offer no default.
bool Wizard::ask_yes_no(std::string_view question, std::optional<bool> def) {
    for (;;) {
        say(question);
        if (const auto answer = read_bool(m_in, def)) {
            return *answer;
        }
        say("Please answer yes or no!\n");
    }
}

// Zero from read_option stands for an unusable answer, so choices have to be numbered from 1.
int Wizard::ask_choice(std::string_view prompt, int maximum, std::string_view error) {
    for (;;) {
        say(prompt);
        if (const int choice = read_option(m_in, maximum)) {
            return choice;
        }
        say(error);
    }
}

// With a limit of 80, -33.9 and 80 are accepted while 0, 0.05 and 80.5 are refused. A NaN fails
// both comparisons and is refused too.
float Wizard::ask_coordinate(std::string_view prompt, float limit, std::string_view error) {
    for (;;) {
        say(prompt);
        const std::string line = read_string(m_in);
        const auto value = parse_leading_float(line);
        // Compared as floats: 0.05 typed is the float 0.05 and must be refused.
        if (value && std::fabs(*value) > kCoordinateMinimum && std::fabs(*value) <= limit) {
            return *value;
        }
        // A number is echoed as it was understood, anything else as typed. The error text is a
        // format string with one placeholder; the typed text goes in as an argument, so braces in
        // it do no harm.
        const std::string shown = value ? fmt::format("{}", *value) : line;
        say(fmt::format(fmt::runtime(error), shown));
    }
}

int Wizard::ask_altitude() {
    for (;;) {
        say("\nStep 3.C - Enter antenna's altitude above the sea level (in feet)\n$:");
        const std::string line = read_string(m_in);
        const auto value = parse_leading_float(line);
        // Beyond a billion feet the cut to an integer could overflow; shown as typed instead.
        const bool representable = value && std::fabs(*value) < 1e9f;
        if (representable) {
            const int feet = static_cast<int>(*value);
            if (feet >= 0 && feet <= kAltitudeMaximum) {
                return feet;
            }
            say(fmt::format("Altitude {} is incorrect, please enter correct value!\n\n", feet));
        } else {
            say(fmt::format("Altitude {} is incorrect, please enter correct value!\n\n", line));
        }
    }
}

// Repeats until accept agrees and returns the line unchanged. The error text is a runtime format
// string, so it may hold no placeholder beyond the one for the rejected line.
std::string Wizard::ask_until(std::string_view prompt,
                              const std::function<bool(const std::string&)>& accept,
                              std::string_view error) {
    for (;;) {
        say(prompt);
        std::string line = read_string(m_in);
        if (accept(line)) {
            return line;
        }
        say(fmt::format(fmt::runtime(error), line));
    }
}

std::string Wizard::ask_email() {
    return ask_until(
        "\nStep 1.1 - Enter your email address (username@domain.com)\n$:",
        [](const std::string& line) { return validate_email(line); },
        "Invalid email {} provided, please try again\n\n");
}

// Returns an empty string when the owner has no key, which run takes as a new registration. A line
// of the wrong length is asked for again, but a key of the right length that does not pass the
// service's check ends the wizard.
std::string Wizard::ask_sharing_key(const std::string& email) {
    say(
        fmt::format("\nStep 1.2 - If you used to feed KIVO with {} data before, enter your sharing "
                    "key.\n",
                    m_flavour.label));
    say("If you don't remember your sharing key, ");
    say("you can find it in your account on the website under \"My data sharing\".\n");
    say(fmt::format("{}\n\n", service_hosts::kAccountPageUrl));
    for (;;) {
        say("Enter your sharing key or press ENTER/RETURN to continue.\n$:");
        std::string line = read_string(m_in);
        if (line.empty()) {
            return line;
        }
        if (line.size() == kSharingKeyLength) {
            // Only a UAT sign-up insists on the feed type the key was registered with; otherwise
            // nullopt lets check_key accept whatever type is registered.
            const auto required =
                m_uat ? std::optional<std::string>(kUatFlavour.feed_type) : std::nullopt;
            // check_key has already printed the reason, so nothing is added before leaving.
            if (!m_service.check_key(line, email, required)) {
                throw WizardExit{-1};
            }
            return line;
        }
        say(fmt::format("Value {} is incorrect, please enter correct value!\n\n", line));
    }
}

// One round of asking for and checking the location. nullopt tells run to start over from the
// latitude, a value means that both the service and the owner agreed, and WizardExit leaves the
// dialogue.
std::optional<receiver_location_t> Wizard::configure_location(const std::string& email, bool mlat) {
    if (mlat) {
        say("\nIMPORTANT: For MLAT calculations the antenna's location should be entered very "
            "precise!\n");
    }
    receiver_location_t location;
    location.latitude =
        ask_coordinate("\nStep 3.A - Enter antenna's latitude (DD.DDDD)\n$:", kLatitudeLimit,
                       "Invalid latitude: {}, please try again!\n\n");
    location.longitude =
        ask_coordinate("\nStep 3.B - Enter antenna's longitude (DDD.DDDD)\n$:", kLongitudeLimit,
                       "Invalid longitude: {}, please try again!\n");
    location.altitude = ask_altitude();
    // Shown with four decimals because location_query sends the same precision, so the owner sees
    // what the service is asked about.
    say(fmt::format("\nUsing latitude: {:.4f}, longitude:{:.4f}, altitude: {}ft above sea level\n",
                    location.latitude, location.longitude, location.altitude));

    const LocationCheck check = m_service.check_location(email, location, m_flavour.feed_type);
    // A refusal is an answer as well and clears the count, which therefore covers only unanswered
    // checks in a row.
    if (check.verdict != LocationVerdict::no_answer) {
        m_unanswered_checks = 0;
    }
    switch (check.verdict) {
        case LocationVerdict::no_answer:
            // An unreachable service would otherwise ask for the location for ever.
            if (++m_unanswered_checks < kUnansweredChecksBeforeAsking) {
                // The first and second unanswered rounds end here and the location is asked for
                // again; the third goes on to the question below.
                return std::nullopt;
            }
            // Cleared before asking, so that a yes gives the owner another full set of tries.
            m_unanswered_checks = 0;
            say(fmt::format("\nNo usable answer from the service in {} tries in a row.\n",
                            kUnansweredChecksBeforeAsking));
            if (ask_yes_no("\nWould you like to try again? (yes/no)$:", std::nullopt)) {
                return std::nullopt;
            }
            throw WizardExit{1};
        // The service's reason is already on the screen. The owner decides at once here, without
        // the count used for missing answers.
        case LocationVerdict::refused:
            if (ask_yes_no("\nWould you like to try again? (yes/no)$:", std::nullopt)) {
                return std::nullopt;
            }
            throw WizardExit{1};
        case LocationVerdict::accepted:
            break;
    }
    // The question follows the summary that check_location printed. A no leads back to entering
    // the location and does not end the wizard.
    if (!ask_yes_no("\nEnter your choice (yes/no)$:", std::nullopt)) {
        return std::nullopt;
    }
    // This permission comes from the service's answer and not from the owner, so it is copied only
    // from an accepted check.
    location.uat_allowed = check.uat_allowed;
    return location;
}

// The return value is the exit status. Steps deeper down leave by throwing WizardExit or
// InputEnded, both turned into a status here, so the ask loops need no way of reporting an abort.
int Wizard::run(bool reconfigure) {
    try {
        const std::string path = util::realpath(config_file_path().c_str());
        // Checked before the first question, so that the owner does not answer everything only to
        // find that the result cannot be saved.
        if (config_file_denied(path)) {
            say(
                fmt::format("ERROR: config file '{}' is not writable. Please check that file "
                            "permissions are correct!\n",
                            path));
            return -1;
        }
        say("\nWelcome to the KIVO Decoder/Feeder sign up wizard!\n\n");
        say(fmt::format(
            "Before you continue please make sure that:\n\n"
            " 1 - Your {} receiver is connected to this computer or is accessible over network\n"
            " 2 - You know your antenna's latitude/longitude up to 4 decimal points and the "
            "altitude in feet\n"
            " 3 - You have a working email address that will be used to contact you\n"
            " 4 - kivofeed service is stopped. If not, please run: sudo systemctl stop "
            "kivofeed\n\n",
            m_flavour.label));
        say("To terminate - press Ctrl+C at any point\n\n");

        if (reconfigure) {
            // A reconfiguration asks only about the receiver. MLAT and the key come from the
            // current options, and email and location stay empty because the registration is not
            // changed.
            const bool mlat = option_is("mlat", "no", "yes");
            const receiver_config_t config = configure_receiver(mlat);
            return submit_and_save(true, option_text("kivokey", ""), {}, mlat, config,
                                   std::nullopt);
        }
        const std::string email = ask_email();
        const std::string key = ask_sharing_key(email);
        // For UAT the question is skipped by the short circuit and MLAT stays off.
        const bool mlat =
            !m_uat && ask_yes_no(
                          "\nStep 1.3 - Would you like to participate in MLAT calculations? "
                          "(yes/no)$:",
                          std::nullopt);
        // A known key keeps its registration as it stands, as a reconfiguration does.
        const bool known_key = !key.empty();
        std::optional<receiver_location_t> location;
        // With a known key the loop never runs and location stays empty. Otherwise each nullopt
        // brings another round; the count of unanswered checks is a member and so survives from
        // one round to the next.
        while (!known_key && !location) {
            location = configure_location(email, mlat);
        }
        const receiver_config_t config = configure_receiver(mlat);
        return submit_and_save(known_key, key, email, mlat, config, location);
    } catch (const WizardExit& exit) {
        return exit.status;
    } catch (const InputEnded&) {
        say("\n\nNo more input, terminating without changes!\n");
        return 1;
    }
}

int start_wizard(bool reconfigure, bool uat, CommandRunner& runner) {
    // Declared outside the branch because input may point to it for as long as the wizard runs. It
    // is opened only when standard input is no terminal, for example when a script is piped in, so
    // that the answers still come from the keyboard.
    std::ifstream terminal;
    std::istream* input = &std::cin;
    if (::isatty(STDIN_FILENO) == 0) {
        terminal.open("/dev/tty");
        if (!terminal) {
            std::cout << "ERROR: the sign up wizard needs a terminal to read the answers from!\n";
            return 1;
        }
        input = &terminal;
    }
    try {
        // Created inside the try block so that a SimpleCurlSetupError becomes a message and status
        // 1. It stands before the wizard, which uses it, and is therefore destroyed after it.
        kivo::libcommon::HttpFallback http(
            std::make_unique<kivo::libcommon::SimpleCurl>(kRequestTimeout, true));
        const WizardDependencies dependencies{
            *input, std::cout, runner, http, [](const std::string& host) {
                // An empty host counts as unresolvable without a lookup; a family of 0 means that
                // the lookup found no address.
                return !host.empty() && csocket::resolve(host.c_str()).family != 0;
            }};
        Wizard wizard(dependencies, WizardOptions{g_has_piaware != 0}, uat);
        return wizard.run(reconfigure);
    } catch (const kivo::libcommon::SimpleCurlSetupError& e) {
        std::cout << "ERROR: " << e.what() << '\n';
        return 1;
    }
}

// Runs the wizard with the real system commands; the overload above lets the caller supply another
// runner.
int start_wizard(bool reconfigure, bool uat) {
    return start_wizard(reconfigure, uat, system_command_runner());
}

}  // namespace kivo::decoder::signup
