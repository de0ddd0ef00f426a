// The sign-up wizard: new and known keys, receiver types, location checks and its input.

#include <sbs1tcp/signup/signup_wizard.h>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>

#include <libcommon/options.h>

#include <test_support/fake_http_client.h>
#include <test_support/option_store.h>
#include <test_support/scratch_dir.h>
#include "support/config_access_as_root.h"
#include "support/fake_command_runner.h"

namespace kivo::decoder::signup {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using Settings = std::unordered_map<std::string, std::string>;

// Both keys have the 16 letters or digits that a valid key needs. They differ so that the saved
// file shows whether the old or the new one was stored.
constexpr const char* kKey = "ABCDEFGHIJKLMNOP";
constexpr const char* kNewKey = "NEWKEY0123456789";
// The trailing space lets a program name be appended, as in "/usr/bin/pgrep dump1090". The fake
// runner looks answers up by the complete command line, so path and arguments must match what the
// wizard runs exactly.
constexpr const char* kPgrep = "/usr/bin/pgrep ";
constexpr const char* kIsEnabled = "/usr/bin/systemctl is-enabled kivofeed";
constexpr const char* kEnable = "/usr/bin/systemctl enable kivofeed";
constexpr const char* kRestart = "/usr/bin/systemctl restart kivofeed";
// Exit status 0 without output is how pgrep's answer for a running process is scripted. The same
// value serves as plain success for enable and restart.
const kivo::decoder::CommandResult kFound{0, ""};

// Connection 1 is the network. The type is the number that the settings are chosen by: 2 SBS-1, 3
// SBS-3, 4 Beast, 5 AVR, 6 microADSB, and 8 and 9 for UAT.
receiver_config_t network_receiver(int type, const char* host, int port) {
    receiver_config_t config;
    config.type = type;
    config.connection = 1;
    config.host = host;
    config.port = port;
    return config;
}

// Connection 2 is USB. The baud value is a menu choice and not a rate: choices 1 to 5 are saved as
// 57600, 115200, 921600, 1000000 and 3000000.
receiver_config_t serial_receiver(int type, int baud, bool multiplexer) {
    receiver_config_t config;
    config.type = type;
    config.connection = 2;
    config.device_path = "/dev/ttyUSB0";
    config.baud_choice = baud;
    config.multiplexer = multiplexer;
    return config;
}

// One wizard over a scratch configuration file, a scripted service and scripted commands.
class WizardFixture : public testing::Test {
protected:
    // Derived fixtures add command-line options and values that count as read from the
    // configuration file. Those values live in the option store; no file is written to the scratch
    // directory for them.
    explicit WizardFixture(std::vector<std::string> extra_options = {},
                           std::unordered_map<std::string, std::string> file_values = {})
        : m_options(with_config_file(std::move(extra_options)), std::move(file_values)) {
        // Answers that are not scripted are no answers.
        http.fallback = FakeHttpClient::ok("");
    }

    // Each call builds a new wizard over the same streams, runner and client, so a test can change
    // the scripts between two wizards. The resolver captures the fixture and looks names up in a
    // set, which keeps the tests off the network.
    Wizard make(bool uat) {
        const WizardDependencies dependencies{
            in, out, runner, http,
            [this](const std::string& host) { return resolvable.count(host) > 0; }};
        return Wizard(dependencies, WizardOptions{false}, uat);
    }
    // Plays one complete dialogue. Each line of the script answers one prompt, and an empty line
    // stands for the default or, at the key prompt, for having no key. Left at their defaults, the
    // flags mean a first sign-up for ADS-B.
    int run(const std::string& script, bool reconfigure = false, bool uat = false) {
        in.str(script);
        return make(uat).run(reconfigure);
    }
    // Reads the file back through the library's own parser, so the quotes that the save writes are
    // gone: receiver="beast-tcp" gives beast-tcp. A file that does not exist gives an empty map,
    // which tests use to show that nothing was saved.
    Settings saved() const {
        Settings values;
        libcommon_impl::read_config(config_path(), values);
        return values;
    }
    std::string config_path() const { return dir.file("kivofeed.ini"); }
    // Queues one answer for one request. Requests beyond the queue get the empty fallback, which
    // the service reports as no answer.
    void answer(const std::string& body) { http.answer(FakeHttpClient::ok(body)); }

    ScratchDir dir;
    FakeHttpClient http;
    FakeCommandRunner runner;
    std::istringstream in;
    std::ostringstream out;
    // These are the only hosts that the wizard accepts; a name such as "nowhere" is refused and
    // asked for again.
    std::set<std::string> resolvable{"127.0.0.1", "10.0.0.5"};

private:
    std::vector<std::string> with_config_file(std::vector<std::string> options) {
        // The scratch path goes behind the options of a derived fixture.
        // WizardWithoutConfigDirectory passes its own --config-file first, and the path that its
        // test expects in the output shows that the first one counts.
        options.push_back("--config-file=" + config_path());
        return options;
    }

    // This member must stay below the scratch directory. Its initializer calls config_path(),
    // which reads dir, and members are built in the order of their declaration.
    OptionStore m_options;
};

// The answers to the latitude, longitude and altitude prompts, in the order in which they are
// asked.
constexpr const char* kSydney = "-33.8688\n151.2093\n120\n";
constexpr const char* kVerified = R"({"result":"success","apt":{"summary":"Near SYD"}})";

TEST_F(WizardFixture, NewSignUpRegistersSavesAndStartsTheService) {
    // The order of these two answers follows the dialogue: the position is verified first, and the
    // registration is sent only after the receiver has been set up.
    answer(kVerified);
    answer(std::string(R"({"result":"success","info":"Welcome","skey":")") + kNewKey + "\"}");
    runner.answers[kIsEnabled] = {1, "disabled"};
    runner.answers[kEnable] = kFound;
    runner.answers[kRestart] = kFound;
    // e-mail, no key, MLAT, location and its confirmation, a Beast over the network.
    const int status = run(std::string("owner@example.net\n\nyes\n") + kSydney + "yes\n" +
                           "4\n1\n10.0.0.5\n30005\n\nyes\n");
    EXPECT_EQ(status, 0);
    // The assertion stops the test here if a request is missing, because the lines below index
    // into the list.
    ASSERT_EQ(http.fetches().size(), 2u);
    EXPECT_THAT(http.fetches()[0], HasSubstr("action=verify&latitude=-33.8688"));
    EXPECT_THAT(http.fetches()[1], HasSubstr("action=register&"));
    EXPECT_THAT(http.fetches()[1], Not(HasSubstr("skey")));
    // Neither decoder is scripted as running, so both are looked for before the receiver menu
    // appears. The service is enabled before it is restarted, and each command runs once.
    EXPECT_THAT(runner.commands(),
                ElementsAre(std::string(kPgrep) + "dump1090", std::string(kPgrep) + "faup1090",
                            kIsEnabled, kEnable, kRestart));
    // The whole map is compared, so an additional key fails too. The e-mail and the position go to
    // the service but are not stored, and mlat-without-gps follows the MLAT answer.
    EXPECT_EQ(saved(), (Settings{{"receiver", "beast-tcp"},
                                 {"kivokey", kNewKey},
                                 {"host", "10.0.0.5:30005"},
                                 {"bs", "yes"},
                                 {"raw", "no"},
                                 {"mlat", "yes"},
                                 {"mlat-without-gps", "yes"}}));
    EXPECT_THAT(out.str(), HasSubstr("Restarted kivofeed service...OK\nAll done"));
}

TEST_F(WizardFixture, KnownKeyWithMlatKeepsTheRegisteredPosition) {
    answer(R"({"result":"success","info":"Key known","feed_type":"adsb"})");
    runner.answers[std::string(kPgrep) + "dump1090"] = kFound;
    runner.answers[kIsEnabled] = {0, "enabled"};
    // e-mail, key, MLAT yes, then the running dump1090 is taken over.
    EXPECT_EQ(run(std::string("owner@example.net\n") + kKey + "\nyes\nyes\n"), 0);
    // No location step, and no update that would send an empty position.
    ASSERT_EQ(http.fetches().size(), 1u);
    EXPECT_THAT(http.fetches()[0], HasSubstr("action=check&skey=ABCDEFGHIJKLMNOP"));
    EXPECT_THAT(out.str(), Not(HasSubstr("Step 3.A")));
    EXPECT_EQ(saved(), (Settings{{"receiver", "avr-tcp"},
                                 {"kivokey", kKey},
                                 {"host", "127.0.0.1:30002"},
                                 {"bs", "no"},
                                 {"raw", "no"},
                                 {"mlat", "yes"},
                                 {"mlat-without-gps", "yes"}}));
    // Reconfiguration advice; the enabled service is not enabled again.
    EXPECT_THAT(out.str(), HasSubstr("OK\n\nKey known\n"));
    // The restart command must directly follow the advice, which leaves no room for an enable
    // command in between.
    EXPECT_THAT(out.str(), HasSubstr("configuration!\nsudo systemctl restart kivofeed\n"));
    // A known key is handled like a reconfiguration even though the run did not ask for one: the
    // owner is told how to restart the service, and the wizard does not do it.
    EXPECT_THAT(runner.commands(), Not(testing::Contains(kRestart)));
}

// One wizard saves four times in a row, and the file and the request list carry over between the
// steps. The return value is 0 after a save and -1 when the service gave no usable result.
TEST_F(WizardFixture, ExistingKeyIsNeverDroppedByAnUpdate) {
    const receiver_config_t beast = network_receiver(4, "10.0.0.5", 30005);
    receiver_location_t location;
    location.latitude = 51.47f;
    location.longitude = -0.4543f;
    location.altitude = 80;
    runner.answers[kIsEnabled] = {0, "enabled"};
    runner.answers[kRestart] = kFound;
    Wizard wizard = make(false);

    // An update answered without a key keeps the key it updated.
    answer(R"({"result":"success"})");
    EXPECT_EQ(wizard.submit_and_save(false, kKey, "a@bc", true, beast, location), 0);
    ASSERT_EQ(http.fetches().size(), 1u);
    EXPECT_THAT(http.fetches()[0], HasSubstr("action=update&latitude=51.4700&longitude=-0.4543"));
    EXPECT_EQ(saved().at("kivokey"), kKey);

    // Without a location no update is sent at all.
    EXPECT_EQ(wizard.submit_and_save(false, kKey, "a@bc", true, beast, std::nullopt), 0);
    // The count is still 1 from the step before, so this save sent nothing. An empty location
    // means that the registered position stays as it is.
    EXPECT_EQ(http.fetches().size(), 1u);
    EXPECT_EQ(saved().at("kivokey"), kKey);

    // A key that is no key is refused; the file keeps the key it had.
    answer(R"({"result":"success","skey":"bad key; receiver=dvbt"})");
    EXPECT_EQ(wizard.submit_and_save(false, kKey, "a@bc", true, beast, location), -1);
    EXPECT_EQ(saved().at("kivokey"), kKey);

    // A failed registration saves nothing.
    std::filesystem::remove(config_path());
    // No answer is scripted for this registration, so it gets the empty one. The file was removed
    // first, which makes even a partial save visible.
    EXPECT_EQ(wizard.submit_and_save(false, "", "a@bc", false, beast, location), -1);
    EXPECT_THAT(saved(), IsEmpty());
}

// The path lies in a directory that does not exist, so the save must fail. The check at the start
// still lets the wizard run, and the failure comes only after the registration.
class WizardWithoutConfigDirectory : public WizardFixture {
protected:
    WizardWithoutConfigDirectory()
        : WizardFixture({"--config-file=/nonexistent/dir/kivofeed.ini"}) {}
};

TEST_F(WizardWithoutConfigDirectory, FailedSaveShowsTheNewKeyAndFails) {
    answer(kVerified);
    answer(std::string(R"({"result":"success","skey":")") + kNewKey + "\"}");
    // Without MLAT the position is still asked for and confirmed. Then come 5 for AVR, 1 for the
    // network, host and port, and two empty lines that leave both feeds off.
    const int status = run(std::string("owner@example.net\n\nno\n") + kSydney +
                           "yes\n5\n1\n127.0.0.1\n30002\n\n\n");
    EXPECT_EQ(status, 1);
    // The service has already issued the key when the save fails, so the terminal is the one place
    // where the owner can still read it.
    EXPECT_THAT(out.str(), HasSubstr("\nSaving settings to /nonexistent/dir/kivofeed.ini...ERROR\n"
                                     "Settings could not be saved, you have successfully signed up "
                                     "though...\nYour sharing key is NEWKEY0123456789"));
    // A restart would run the service on settings that were never stored, so a failed save must
    // end before it.
    EXPECT_THAT(runner.commands(), Not(testing::Contains(kRestart)));
}

// The wizard writes its own keys and leaves every other line as the owner wrote it.
TEST_F(WizardFixture, SaveKeepsTheLinesItDoesNotWrite) {
    // The file mixes a comment, keys that the wizard does not write for a network receiver, such
    // as path, and one key that it does write. Only the receiver line may change.
    write_file(config_path(),
               "# feeder\nnet-host=edited.example\ngt=45\nautostart=yes\npath=/dev/ttyUSB1\n"
               "receiver=avr\n");
    runner.answers[kIsEnabled] = {0, "enabled"};
    EXPECT_EQ(make(false).submit_and_save(true, kKey, "", false,
                                          network_receiver(4, "10.0.0.5", 30005), std::nullopt),
              0);
    // The raw text is compared because saved() would hide what matters here: comments, the order
    // of the lines and the quotes. Old lines keep their unquoted form, and the written values get
    // quotes.
    EXPECT_EQ(read_file(config_path()),
              "# feeder\nnet-host=edited.example\ngt=45\nautostart=yes\npath=/dev/ttyUSB1\n"
              "receiver=\"beast-tcp\"\nkivokey=\"ABCDEFGHIJKLMNOP\"\nhost=\"10.0.0.5:30005\"\n"
              "bs=\"no\"\nraw=\"no\"\nmlat=\"no\"\nmlat-without-gps=\"no\"\n");
}

// A file without write bits is refused at the start and by the save, also for root.
TEST_F(WizardFixture, ReadOnlyConfigIsRefusedAndKept) {
    // The guard lives until the end of the test, so the check at the start and the later save both
    // run under it.
    const ConfigAccessAsRoot as_root;
    const std::string before = "receiver=\"avr\"\n";
    write_file(config_path(), before);
    ASSERT_EQ(::chmod(config_path().c_str(), 0444), 0);
    // The script could answer the e-mail prompt, but the wizard must stop before its greeting. The
    // result is -1 here, while a save that fails later gives 1.
    EXPECT_EQ(run("owner@example.net\n"), -1);
    EXPECT_THAT(out.str(), HasSubstr("' is not writable. Please check that file permissions are "
                                     "correct!\n"));
    EXPECT_THAT(out.str(), Not(HasSubstr("Welcome")));

    // Made read-only after the start: the save itself fails.
    out.str("");
    runner.answers[kIsEnabled] = {0, "enabled"};
    // Calling submit_and_save() directly skips the check that run() makes at the start, so the
    // save has to notice the missing write permission by itself.
    EXPECT_EQ(make(false).submit_and_save(true, kKey, "", false,
                                          network_receiver(4, "10.0.0.5", 30005), std::nullopt),
              1);
    EXPECT_THAT(out.str(), HasSubstr("...ERROR\n"));
    // The old content must survive complete, so a failing save may not have emptied or shortened
    // the file first.
    EXPECT_EQ(read_file(config_path()), before);
    EXPECT_THAT(runner.commands(), Not(testing::Contains(kRestart)));
}

// Saves each receiver type to an empty place and compares the complete settings. A field that does
// not belong to the type must leave no key behind, even when it is set in the configuration.
TEST_F(WizardFixture, SettingsFilePerReceiverType) {
    struct Row {
        const char* what;
        bool uat;
        bool mlat;
        receiver_config_t config;
        Settings expected;
    };
    receiver_config_t sbs1_network = network_receiver(2, "10.0.0.5", 10001);
    sbs1_network.multiplexer = true;  // only stored for USB
    sbs1_network.basestation = true;
    // For a DVB-T stick the device path names the decoder program, and its arguments are stored as
    // procargs. The connection is left unset.
    receiver_config_t dvbt;
    dvbt.type = 1;
    dvbt.device_path = "/usr/bin/dump1090";
    dvbt.process_arguments = "--gain 40";
    dvbt.raw = true;
    // The keys that every ADS-B file holds. The UAT rows do not start from them, since a UAT file
    // has neither feed nor MLAT keys.
    const Settings adsb_off{
        {"kivokey", kKey}, {"bs", "no"}, {"raw", "no"}, {"mlat", "no"}, {"mlat-without-gps", "no"}};
    // Puts a row's own values over the common ones, so {"bs", "yes"} replaces the "no" while the
    // untouched keys keep theirs.
    auto adsb = [&adsb_off](Settings extra) {
        Settings all = adsb_off;
        for (auto& [key, value] : extra) {
            all[key] = value;
        }
        return all;
    };
    const Row rows[] = {
        {"autoconfig with MLAT", false, true, network_receiver(5, "127.0.0.1", 30002),
         adsb({{"receiver", "avr-tcp"},
               {"host", "127.0.0.1:30002"},
               {"mlat", "yes"},
               {"mlat-without-gps", "yes"}})},
        {"SBS-1 network: no mpx", false, false, sbs1_network,
         adsb({{"receiver", "sbs1tcp"}, {"host", "10.0.0.5:10001"}, {"bs", "yes"}})},
        {"SBS-1 USB", false, false, serial_receiver(2, 3, true),
         adsb({{"receiver", "sbs1usb"},
               {"path", "/dev/ttyUSB0"},
               {"baudrate", "921600"},
               {"mpx", "yes"}})},
        {"SBS-3 network", false, false, network_receiver(3, "10.0.0.5", 10001),
         adsb({{"receiver", "sbs3tcp"}, {"host", "10.0.0.5:10001"}})},
        {"SBS-3 USB", false, false, serial_receiver(3, 5, false),
         adsb({{"receiver", "sbs3usb"},
               {"path", "/dev/ttyUSB0"},
               {"baudrate", "3000000"},
               {"mpx", "no"}})},
        {"Beast USB: no mpx", false, false, serial_receiver(4, 4, true),
         adsb({{"receiver", "beast"}, {"path", "/dev/ttyUSB0"}, {"baudrate", "1000000"}})},
        {"AVR USB", false, false, serial_receiver(5, 1, false),
         adsb({{"receiver", "avr"}, {"path", "/dev/ttyUSB0"}, {"baudrate", "57600"}})},
        {"microADSB network reads AVR", false, false, network_receiver(6, "10.0.0.5", 30002),
         adsb({{"receiver", "avr-tcp"}, {"host", "10.0.0.5:30002"}})},
        {"microADSB USB", false, false, serial_receiver(6, 2, false),
         adsb({{"receiver", "microadsb"}, {"path", "/dev/ttyUSB0"}, {"baudrate", "115200"}})},
        {"DVB-T stick", false, false, dvbt,
         adsb({{"receiver", "dvbt"},
               {"path", "/usr/bin/dump1090"},
               {"procargs", "--gain 40"},
               {"raw", "yes"}})},
        {"UAT over UDP: no ADS-B keys",
         true,
         false,
         network_receiver(8, "", 10978),
         {{"kivokey", kKey}, {"receiver", "uat-kivo"}, {"uat-port", "10978"}}},
        {"UAT over TCP",
         true,
         false,
         network_receiver(9, "", 30978),
         {{"kivokey", kKey}, {"receiver", "uat-tcp"}, {"uat-port", "30978"}}},
    };
    for (const Row& row : rows) {
        // A save keeps lines that it does not write, so without this removal the path or baudrate
        // of one row would turn up in the settings of the next.
        std::filesystem::remove(config_path());
        // With reconfigure set, the wizard only gives advice about the service, so the status is 0
        // although no systemctl answer is scripted.
        EXPECT_EQ(make(row.uat).submit_and_save(true, kKey, "", row.mlat, row.config, std::nullopt),
                  0)
            << row.what;
        EXPECT_EQ(saved(), row.expected) << row.what;
    }
    receiver_config_t none;
    none.type = 7;
    // For a type without settings, settings() does not return but throws WizardExit. ADD_FAILURE
    // catches the case in which it returns after all, since the check in the handler would then be
    // skipped.
    try {
        make(false).settings(kKey, false, none);
        ADD_FAILURE() << "type 7 has no settings";
    } catch (const WizardExit& exit) {
        EXPECT_EQ(exit.status, 255);
    }
    EXPECT_THAT(out.str(), HasSubstr("No valid receiver configured, terminating!"));
}

TEST_F(WizardFixture, ServiceOutcomes) {
    struct Row {
        const char* what;
        bool reconfigure;
        // Status 0 means enabled, and status 1 with "disabled" means that it can be enabled. The
        // other results, such as 4 or the -1 used for a missing systemctl, leave the state
        // unknown.
        kivo::decoder::CommandResult is_enabled;
        int enable;
        int restart;
        int status;
        const char* printed;
    };
    // A failing status also shows which commands are not run. With the service already enabled,
    // enable is scripted to fail and the result is still 0. In the reconfigure rows both commands
    // would fail, and 0 proves that neither decides the outcome.
    const Row rows[] = {
        {"state unknown",
         false,
         {4, "unknown"},
         0,
         0,
         1,
         "Could not determine if the kivofeed service is enabled!\nPlease make sure to enable and "
         "start kivofeed with the following two commands:sudo systemctl enable kivofeed\nsudo "
         "systemctl start kivofeed\n"},
        {"no systemctl", false, {-1, ""}, 0, 0, 1, "Could not determine"},
        {"enable fails", false, {1, "disabled"}, 1, 0, 1, "Failed to enable kivofeed service!\n"},
        {"restart fails",
         false,
         {1, "disabled"},
         0,
         1,
         1,
         "Enabled kivofeed service...OK\nFailed to restart kivofeed service!\n"},
        {"already enabled",
         false,
         {0, "enabled"},
         1,
         0,
         0,
         "attempting to enable and start the kivofeed service\nRestarted kivofeed service...OK\n"},
        {"reconfigure, enabled",
         true,
         {0, "enabled"},
         1,
         1,
         0,
         "configuration!\nsudo systemctl restart kivofeed\n"},
        {"reconfigure, unknown",
         true,
         {4, ""},
         1,
         1,
         0,
         "configuration!\nsudo systemctl enable kivofeed\nsudo systemctl restart kivofeed\n"},
    };
    const receiver_config_t avr = network_receiver(5, "127.0.0.1", 30002);
    for (const Row& row : rows) {
        out.str("");
        // All three answers are overwritten for each row, so nothing of the row before remains in
        // the runner.
        runner.answers[kIsEnabled] = row.is_enabled;
        runner.answers[kEnable] = {row.enable, ""};
        runner.answers[kRestart] = {row.restart, ""};
        EXPECT_EQ(make(false).submit_and_save(row.reconfigure, kKey, "", false, avr, std::nullopt),
                  row.status)
            << row.what;
        EXPECT_THAT(out.str(), HasSubstr(row.printed)) << row.what;
    }
}

// Each row tries one value in one of the three fields and gives the other two valid answers.
// Refused values are asked for again, so each row still ends with a location.
TEST_F(WizardFixture, LocationBounds) {
    struct Row {
        const char* what;
        int field;  // 0 latitude, 1 longitude, 2 altitude
        const char* typed;
        const char* refusal;  // null: accepted
        float value;          // what an accepted answer gives
    };
    // The sign does not matter for the lower limit: a longitude of 0.05 is refused while -0.1
    // passes. The upper limits differ, since a latitude of exactly 80 is accepted and an altitude
    // of exactly 20000 is not.
    const Row rows[] = {
        {"near the equator", 0, "0.04", "Invalid latitude: 0.04, please try again!\n\n", 0},
        {"beyond 80", 0, "80.5", "Invalid latitude: 80.5, please try again!\n\n", 0},
        {"no number", 0, "north", "Invalid latitude: north, please try again!\n\n", 0},
        {"not a number", 0, "nan", "Invalid latitude: nan,", 0},
        {"south", 0, "-33.8688", nullptr, -33.8688f},
        {"the limit itself", 0, "80", nullptr, 80},
        {"east", 1, "151.2093", nullptr, 151.2093f},
        {"just west", 1, "-0.1", nullptr, -0.1f},
        {"the lower limit itself", 1, "0.05", "Invalid longitude: 0.05, please try again!\n", 0},
        {"beyond 180", 1, "181", "Invalid longitude: 181, please try again!\n", 0},
        {"highest", 2, "19999", nullptr, 19999},
        {"too high", 2, "20000", "Altitude 20000 is incorrect, please enter correct value!\n\n", 0},
        {"below the sea", 2, "-1", "Altitude -1 is incorrect", 0},
        {"cut towards zero", 2, "120.9", nullptr, 120},
        {"no number", 2, "high", "Altitude high is incorrect", 0},
        {"beyond any integer", 2, "1e30", "Altitude 1e30 is incorrect", 0},
    };
    const char* valid[] = {"-33.8688\n", "151.2093\n", "120\n"};
    for (const Row& row : rows) {
        out.str("");
        std::string script;
        // For a refused value the valid one must follow it, because the same prompt comes back.
        // The row "80.5" thus plays 80.5, -33.8688, 151.2093 and 120, while "80" plays 80,
        // 151.2093 and 120.
        for (int field = 0; field < 3; ++field) {
            if (field == row.field) {
                script += std::string(row.typed) + "\n";
            }
            if (field != row.field || row.refusal != nullptr) {
                script += valid[field];
            }
        }
        answer(kVerified);
        in.str(script + "yes\n");
        const auto location = make(false).configure_location("a@bc", false);
        // The optional is dereferenced below, so the test has to stop here when it is empty.
        ASSERT_TRUE(location) << row.what;
        // After a refusal the location holds the valid replacement, so only the message is worth
        // checking.
        if (row.refusal != nullptr) {
            EXPECT_THAT(out.str(), HasSubstr(row.refusal)) << row.what;
            continue;
        }
        EXPECT_THAT(out.str(), Not(testing::AnyOf(HasSubstr("try again"), HasSubstr("incorrect"))))
            << row.what;
        // The array has the order of the field numbers. The altitude is converted to float so that
        // one comparison serves all three, and whole numbers up to 19999 are exact in a float.
        const float accepted[] = {location->latitude, location->longitude,
                                  static_cast<float>(location->altitude)};
        EXPECT_EQ(accepted[row.field], row.value) << row.what;
    }
}

// configure_location() can end in three ways: with a location, with an empty result that makes the
// caller ask again, or by throwing WizardExit when the owner gives up.
TEST_F(WizardFixture, LocationVerdicts) {
    struct Row {
        const char* what;
        const char* answer;
        const char* reply;  // to the question that follows the answer
        bool located;
        std::optional<int> exit_status;
    };
    const Row rows[] = {
        {"accepted and confirmed", R"({"result":"success","uat_allowed":"1"})", "yes", true, {}},
        {"accepted, not confirmed", kVerified, "no", false, {}},
        {"refused, try again", R"({"result":"error","info":"Bad"})", "yes", false, {}},
        {"refused, given up", R"({"result":"error","info":"Bad"})", "no", false, 1},
        {"no answer: asked again", "", "", false, {}},
    };
    for (const Row& row : rows) {
        answer(row.answer);
        // The reply of the unanswered row is an empty line that nobody reads, because a single
        // missing answer leads to no question.
        in.str(std::string(kSydney) + row.reply + "\n");
        try {
            const auto location = make(true).configure_location("a@bc", true);
            // Reaching this line means that nothing was thrown, so a row that expects an exit
            // status fails here.
            EXPECT_FALSE(row.exit_status) << row.what;
            EXPECT_EQ(location.has_value(), row.located) << row.what;
            if (location) {
                EXPECT_TRUE(location->uat_allowed) << row.what;
            }
        } catch (const WizardExit& exit) {
            // An empty optional is never equal to a number, so an exit that the row did not expect
            // fails here too.
            EXPECT_EQ(row.exit_status, exit.status) << row.what;
        }
    }
    EXPECT_THAT(out.str(), HasSubstr("very precise!\n"));
}

// Without an answer the wizard asks after every third check in a row whether to go on; an
// answer of the service and a "yes" both start the count again.
TEST_F(WizardFixture, UnansweredLocationChecksAskWhetherToGoOn) {
    // Two empty answers and then a refusal: the count stands at two when the service answers, so
    // this group must not produce the message about three tries.
    answer("");
    answer("");
    answer(R"({"result":"error","info":"Too close"})");
    // The rest are the fixture's empty answers.
    std::string script = "owner@example.net\n\nno\n";
    // Each round enters the position three times and then answers one question. The first "yes"
    // answers the refusal, the second follows checks four to six, and the "no" after checks seven
    // to nine ends the wizard with status 1.
    for (const char* reply : {"yes\n", "yes\n", "no\n"}) {
        script += std::string(kSydney) + kSydney + kSydney + reply;
    }
    EXPECT_EQ(run(script), 1);
    EXPECT_EQ(http.fetches().size(), 9u);
    const std::string printed = out.str();
    std::size_t asked = 0;
    // The text includes the sentence about three tries, so the similar question after the refusal
    // is not counted. That leaves two matches, after the sixth and the ninth check.
    const std::string line =
        "\nNo usable answer from the service in 3 tries in a row.\n"
        "\nWould you like to try again? (yes/no)$:";
    for (auto at = printed.find(line); at != std::string::npos; at = printed.find(line, at + 1)) {
        ++asked;
    }
    EXPECT_EQ(asked, 2u) << printed;
    EXPECT_THAT(saved(), IsEmpty());
}

TEST_F(WizardFixture, EmailAndKeyAreAskedUntilUsable) {
    // The error comes without an info text, which is why the last check expects the general
    // message.
    answer(R"({"result":"error"})");
    // Two bad addresses, keys of 15 and 17 characters, then 16 with a "!" that the service judges.
    const int status =
        run("@bc\na b@cd\nowner@example.net\nABCDEFGHIJKLMNO\nABCDEFGHIJKLMNOPQ\n"
            "ABCDEFGHIJKLMNO!\n");
    EXPECT_EQ(status, -1);
    const std::string printed = out.str();
    EXPECT_THAT(printed, HasSubstr("Invalid email @bc provided, please try again\n\n"));
    EXPECT_THAT(printed, HasSubstr("Invalid email a b@cd provided"));
    EXPECT_THAT(printed,
                HasSubstr("Value ABCDEFGHIJKLMNO is incorrect, please enter correct value!"));
    EXPECT_THAT(printed, HasSubstr("Value ABCDEFGHIJKLMNOPQ is incorrect"));
    // Exactly one request is sent. Keys of the wrong length are refused locally, while one of 16
    // characters goes to the service whatever it contains, with "!" encoded as %21.
    EXPECT_THAT(http.fetches(),
                ElementsAre(testing::EndsWith(
                    "action=check&skey=ABCDEFGHIJKLMNO%21&email=owner%40example.net")));
    EXPECT_THAT(printed, HasSubstr("ERROR\n\nUnknown error occured :(\n"));
}

TEST_F(WizardFixture, EndOfInputEndsTheWizard) {
    // The input ends at each kind of prompt in turn.
    const std::string cuts[] = {
        "",                                                              // the e-mail
        "bad\nbad\n",                                                    // after refused e-mails
        "a@bc\n",                                                        // the key
        "a@bc\n\nmaybe\n",                                               // MLAT, after a bad answer
        std::string("a@bc\n\nno\n") + "-33.8688\n151.2093\n",            // the altitude
        std::string("a@bc\n\nno\n") + kSydney,                           // the confirmation
        std::string("a@bc\n\nno\n") + kSydney + "yes\n9\n",              // the receiver menu
        std::string("a@bc\n\nno\n") + kSydney + "yes\n4\n1\nnowhere\n",  // the host
    };
    for (const std::string& cut : cuts) {
        out.str("");
        answer(kVerified);
        EXPECT_EQ(run(cut), 1) << cut;
        // The farewell must be the last thing printed, so no further prompt and no save message
        // may follow it.
        EXPECT_THAT(out.str(), testing::EndsWith("No more input, terminating without changes!\n"))
            << cut;
    }
    EXPECT_FALSE(std::filesystem::exists(config_path()));
    for (const std::string& url : http.fetches()) {
        EXPECT_THAT(url, Not(HasSubstr("action=register")));
    }
}

// Plays the receiver menus with wrong answers in between. Each refused answer must print its
// message and repeat the same prompt, without losing what was entered before.
TEST_F(WizardFixture, ManualAdsbReceivers) {
    // An ordinary empty file stands for the serial device. It is enough because the prompt asks
    // for a path that exists and can be accessed.
    const std::string device = dir.file("ttyUSB0");
    write_file(device, "");
    const std::string decoder = dir.file("dump1090");
    write_file(decoder, "");
    // The wizard asks "which" for the decoder and takes the printed path, so the script of the
    // DVB-T row does not enter one.
    runner.answers["/usr/bin/which dump1090"] = {0, decoder};
    struct Row {
        const char* what;
        std::string script;
        receiver_config_t expected;
        std::vector<std::string> printed;
    };
    const receiver_config_t beast = network_receiver(4, "10.0.0.5", 30005);
    // The script of this row gives 2 and 2 for SBS-1 over USB, a wrong and a right path, and the
    // baud choices 6 and 3. Then "yes" sets raw, "sure" is refused, "no" declines BaseStation and
    // "yes" sets the multiplexer.
    receiver_config_t sbs1 = serial_receiver(2, 3, true);
    sbs1.device_path = device;
    sbs1.raw = true;
    receiver_config_t dvbt;
    dvbt.type = 1;
    dvbt.device_path = decoder;
    // The first try puts quotes around the 40 and is refused, because stored values are themselves
    // enclosed in double quotes. The second try is kept as typed.
    dvbt.process_arguments = "--gain 40";
    dvbt.basestation = true;
    // In the Beast row 9 is no receiver type and 3 no connection type, "nowhere" does not resolve,
    // and the ports 0 and 70000 lie outside 1 to 65535. The raw feed's port in the prompt depends
    // on the receiver: 30334 here, 30002 for the DVB-T stick.
    const Row rows[] = {
        {"Beast over the network, after bad answers",
         "9\n4\n3\n1\nnowhere\n10.0.0.5\n0\n70000\n30005\n\n\n",
         beast,
         {"Please choose correct receiver type!\n\n", "Please choose correct connection type!\n\n",
          "Value nowhere is incorrect, please enter a correct hostname that resolves to a valid "
          "IP!\n",
          "Invalid port number, please enter a value between 1 and 65535 !\n",
          "RAW data feed on port 30334 (yes/*no*)$:"}},
        {"SBS-1 over USB",
         "2\n2\n/no/such/tty\n" + device + "\n6\n3\nyes\nsure\nno\nyes\n",
         sbs1,
         {"Entered path, /no/such/tty, does not exist in the file system or is inaccessible!\n",
          "Please choose correct baudrate!\n\n", "Please answer yes or no!\n", "Step 5.3"}},
        {"DVB-T stick with the decoder found on the path",
         "1\n--gain \"40\"\n--gain 40\n\nyes\n",
         dvbt,
         {"Checking for dump1090...FOUND\n",
          "Double quotes and control characters cannot be stored",
          "RAW data feed on port 30002 (yes/*no*)$:"}},
    };
    for (const Row& row : rows) {
        out.str("");
        in.str(row.script);
        const receiver_config_t got = make(false).configure_adsb_receiver(true);
        // All fields are compared, also those that the receiver does not use, so an answer that
        // ends up in the wrong field is noticed.
        EXPECT_EQ(got.type, row.expected.type) << row.what;
        EXPECT_EQ(got.connection, row.expected.connection) << row.what;
        EXPECT_EQ(got.host, row.expected.host) << row.what;
        EXPECT_EQ(got.port, row.expected.port) << row.what;
        EXPECT_EQ(got.device_path, row.expected.device_path) << row.what;
        EXPECT_EQ(got.baud_choice, row.expected.baud_choice) << row.what;
        EXPECT_EQ(got.process_arguments, row.expected.process_arguments) << row.what;
        EXPECT_EQ(got.raw, row.expected.raw) << row.what;
        EXPECT_EQ(got.basestation, row.expected.basestation) << row.what;
        EXPECT_EQ(got.multiplexer, row.expected.multiplexer) << row.what;
        for (const std::string& text : row.printed) {
            EXPECT_THAT(out.str(), HasSubstr(text)) << row.what;
        }
        EXPECT_THAT(out.str(), HasSubstr("(in order to run MLAT please use DVB-T stick"));
    }
}

// The UAT menu counts from 1, but the stored types are 8 and 9: choice 1 gives type 8 and choice 2
// gives type 9.
TEST_F(WizardFixture, ManualUatReceivers) {
    struct Row {
        const char* script;
        int type;
        int port;
    };
    // A wrong menu choice is asked again, but a port out of range is not: 70000 silently gives the
    // default 30978. The ADS-B port prompt, in contrast, repeats the question.
    const Row rows[] = {
        {"3\n2\n\n", 9, 30978},    // a bad choice, then the default port
        {"2\n70000\n", 9, 30978},  // out of range keeps the default
        {"1\n12345\n", 8, 12345},
    };
    for (const Row& row : rows) {
        in.str(row.script);
        const receiver_config_t got = make(true).configure_uat_receiver();
        EXPECT_EQ(got.type, row.type) << row.script;
        EXPECT_EQ(got.port, row.port) << row.script;
        EXPECT_EQ(got.connection, 1) << row.script;
    }
    EXPECT_THAT(out.str(), HasSubstr("Please choose one of the supported receivers!\n\n"));
}

// Starts from an owner who has signed up before: the key and receiver come as file values and MLAT
// as a command-line option. The configuration file itself does not exist until the wizard saves
// it.
class ReconfigureFixture : public WizardFixture {
protected:
    ReconfigureFixture()
        : WizardFixture({"--mlat=yes"}, {{"kivokey", kKey}, {"receiver", "beast-tcp"}}) {}
};

TEST_F(ReconfigureFixture, KeepsTheKeyAndTakesOverRunningDecoders) {
    // ADS-B: an empty answer to the autoconfig question asks again.
    runner.answers[std::string(kPgrep) + "dump1090"] = kFound;
    // The script has no e-mail, key or MLAT answer, because a reconfiguration takes the key and
    // the MLAT setting from the options. The first line is the empty answer, the second takes over
    // the decoder.
    EXPECT_EQ(run("\nyes\n", true), 0);
    EXPECT_THAT(out.str(), HasSubstr("(*yes*/no)$:Please answer yes or no!\n"));
    EXPECT_EQ(saved().at("kivokey"), kKey);
    EXPECT_EQ(saved().at("receiver"), "avr-tcp");
    EXPECT_EQ(saved().at("mlat"), "yes");
    // The key was not checked again and no update was sent, so a reconfiguration of this kind
    // works without the service.
    EXPECT_THAT(http.fetches(), IsEmpty());

    // UAT: the empty answer means yes; the first decoder found wins.
    out.str("");
    // Without this removal the ADS-B keys of the first half would stay in the file and break the
    // exact comparison below.
    std::filesystem::remove(config_path());
    runner.answers[std::string(kPgrep) + "dump978-fa"] = kFound;
    // The ADS-B wizard refused an empty answer to this question; the UAT wizard takes it as "yes".
    // The dump1090 that is still scripted as running plays no part.
    EXPECT_EQ(run("\n", true, true), 0);
    EXPECT_THAT(out.str(), HasSubstr("you already have a dump978-fa instance running"));
    // The option --mlat=yes is still set, but a UAT file does not receive an mlat key.
    EXPECT_EQ(saved(),
              (Settings{{"kivokey", kKey}, {"receiver", "uat-tcp"}, {"uat-port", "30978"}}));
    EXPECT_THAT(out.str(), HasSubstr("sudo systemctl restart dazeded-adur\n"));
}

// The wizard's own mode decides which feed type check_key() requires. The service reports success,
// and the mismatch alone ends the run.
TEST_F(WizardFixture, UatKeyMustBeRegisteredForUat) {
    answer(R"({"result":"success","feed_type":"adsb"})");
    // Two script lines are enough, because the wizard must end with -1 right after the key check
    // and before its next prompt.
    EXPECT_EQ(run(std::string("a@bc\n") + kKey + "\n", false, true), -1);
    EXPECT_THAT(out.str(),
                HasSubstr("Registered feed type (adsb) does not match the requested one (uat)!\n"));
    EXPECT_FALSE(std::filesystem::exists(config_path()));
}

}  // namespace
}  // namespace kivo::decoder::signup
