// The receiver configuration at start-up: receiver types, hardware, local servers, flags.

#include <sbs1tcp/settings/receiver_config.h>

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libcommon/monitor.h>
#include <sbs1tcp/daemon/startup.h>
#include <sbs1tcp/settings/config_file.h>
#include <sbs1tcp/settings/receiver_globals.h>
#include <timekeeping/clock_flags.h>

#include <test_support/option_store.h>
#include <test_support/scratch_dir.h>
#include "support/fake_command_runner.h"

namespace {

using kivo::decoder::eMLATcompatibility;
using kivo::decoder::ReceiverType;
using kivo::positioning::PositioningMode;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
namespace kd = kivo::decoder;

// Runs the start-up step against fake commands, fake marker files and a scratch directory. The
// results land partly in the members and partly in process-wide globals, so a test that calls
// configure() several times must itself reset what should not carry over.
class ReceiverConfigTest : public testing::Test {
protected:
    ReceiverConfigTest() {
        // The globals outlive each test, so they are reset before and after it; otherwise the
        // outcome would depend on the order of the tests.
        kd::ResetReceiverGlobalsForTest();
        // This flag lives outside the kd namespace and is put back separately, here and in the
        // hardware test's loop.
        g_is_radarcape_hw = 0;
        // Pinned to 0 so that a PiAware on the machine running the tests cannot change the avr-tcp
        // cases.
        kd::SetHasPiawareForTest(0);
        kd::SetConfigNeverWritableForTest(false);
        // The cron file's grep stays unanswered: it fails as on a machine without the file.
        runner.answers["/usr/bin/pgrep dump1090"] = {1, ""};
        // Exit status 0 without output stands for a driver that was unloaded; a test wanting
        // another outcome replaces this answer.
        runner.answers["/sbin/rmmod dvb_usb_rtl28xxu"] = {0, ""};
    }
    // The body runs before the members are destroyed, so the globals are reset while the scratch
    // directory still exists.
    ~ReceiverConfigTest() override {
        kd::ResetReceiverGlobalsForTest();
        kd::SetConfigNeverWritableForTest(false);
    }

    // The step over these options, with its standard output in `out`.
    int configure(std::vector<std::string> arguments,
                  std::unordered_map<std::string, std::string> file = {}) {
        // kivo_configure receives no options argument, so this store has to stay alive while it
        // runs. `arguments` plays the command line and `file` the saved configuration.
        const OptionStore options(std::move(arguments), std::move(file));
        kd::ReceiverConfigDependencies dependencies;
        dependencies.commands = &runner;
        // Marker files are looked up in the set, not on disk, so the hardware of the test machine
        // has no influence.
        dependencies.file_exists = [this](const std::string& path) {
            return markers.count(path) > 0;
        };
        // The count and the list of MLAT reports grow over several calls, as configure() does not
        // clear them.
        dependencies.web_server_configure = [this] { ++web_configured; };
        dependencies.mlat_mark_receiver_compatibility = [this](eMLATcompatibility c) {
            mlat.push_back(c);
        };
        kd::ReceiverConfigOptions receiver_options;
        receiver_options.rx_stats_path = dir.file("stats.bin");
        // Both structures start from their defaults in each call, so a flag seen afterwards was
        // set by this call. The kd globals are deliberately left to the caller.
        app = {};
        reading = {};
        testing::internal::CaptureStdout();
        const int result =
            kd::kivo_configure(app, reading, mlat_context, dependencies, receiver_options);
        // Ends the capture begun above. This happens before the result is returned, so a failing
        // start-up leaves its messages in `out` as well.
        out = testing::internal::GetCapturedStdout();
        return result;
    }

    // A key that was never set reads as "<unset>", which keeps it apart from one set to an empty
    // value, such as cfg_bs in the last test.
    static std::string status(const char* key) {
        return Monitor::instance().impl.get(key).value_or("<unset>");
    }

    ScratchDir dir;
    FakeCommandRunner runner;
    // Paths that file_exists reports as present; empty unless a test fills it.
    std::set<std::string> markers;
    int web_configured = 0;
    std::vector<eMLATcompatibility> mlat;
    kivo::sbs1tcp::AppConfig app;
    kivo::sbs1tcp::ReadingContext reading;
    kivo::sbs1tcp::MLATContext mlat_context;
    std::string out;
};

// Each row checks all globals a receiver setting touches, including those it must leave at their
// defaults, so a setting that leaks into a neighbouring variable shows up.
TEST_F(ReceiverConfigTest, EveryReceiverSettingGivesItsTypeNameAndConnection) {
    constexpr auto kNone = eMLATcompatibility::Unknown;  // not reported
    constexpr auto kNo = eMLATcompatibility::Incompatible;
    constexpr auto kGps = eMLATcompatibility::GpsNanoseconds;
    using T = ReceiverType;
    struct Case {
        std::vector<std::string> options;
        ReceiverType type;
        const char* name;
        const char* connection;
        const char* beast_config;
        // The table pairs 1 with SBS1, 3 with SBS3 and 10 with Basestation; 0 means no variant was
        // set.
        int sbs1_type;
        // The port is 16 bits wide. Plain truncation would make 95537 into 30001, a valid but
        // wrong port, so the row expects 0 instead.
        std::uint16_t sbs1_port;
        eMLATcompatibility mlat;
    } const cases[] = {
        // clang-format off
        // options, then: type, name, connection string, Beast letters, variant, port, MLAT
        // a DVB-T stick: the bundled decoder as a child process
        {{"--receiver=dvbt"},
         T::BeastAvr, "DVBT", "exe:///usr/lib/kivo/dump1090 --raw", "CE", 0, 0, kNone},
        {{"--receiver=dvbt-mr"},
         T::BeastAvr, "DVBT", "exe:///usr/lib/kivo/mr-dump1090 --raw", "CE", 0, 0, kNone},
        // a speed after "@" marks the SBS-1 and is cut off
        {{"--receiver=sbs1usb", "--path=/dev/ttyUSB1@921600"},
         T::Sbs1Usb, "SBS1", "/dev/ttyUSB1", "CE", 1, 0, kNo},
        // without one the name and the variant stay unknown
        {{"--receiver=sbs1usb", "--path=/dev/ttyUSB1"},
         T::Sbs1Usb, "unknown", "/dev/ttyUSB1", "CE", 0, 0, kNo},
        {{"--receiver=sbs3usb", "--path=/dev/sbs3"},
         T::Sbs1Usb, "SBS3", "/dev/sbs3", "CE", 3, 0, kNo},
        // the default host carries its port
        {{"--receiver=sbs1tcp"},
         T::Sbs1Tcp, "SBS1", "192.168.1.170", "CE", 1, 10000, kNo},
        // a host without a port takes 10001
        {{"--receiver=sbs1tcp", "--host=10.1.1.1"},
         T::Sbs1Tcp, "SBS1", "10.1.1.1", "CE", 1, 10001, kNo},
        {{"--receiver=sbs1tcp", "--host=10.1.1.1:30010"},
         T::Sbs1Tcp, "SBS1", "10.1.1.1", "CE", 1, 30010, kNo},
        // fractional digits of the port are dropped
        {{"--receiver=sbs3tcp", "--host=10.1.1.1:30010.7"},
         T::Sbs1Tcp, "SBS3", "10.1.1.1", "CE", 3, 30010, kNo},
        // a port beyond 16 bits is none rather than another port
        {{"--receiver=sbs1tcp", "--host=10.1.1.1:95537"},
         T::Sbs1Tcp, "SBS1", "10.1.1.1", "CE", 1, 0, kNo},
        {{"--receiver=basestation"},
         T::Sbs1Tcp, "Basestation", "127.0.0.1", "CE", 10, 30006, kNo},
        {{"--receiver=avr-tcp"},
         T::BeastAvr, "AVR-TCP", "avr-tcp://localhost:30002", "CE", 0, 0, kNone},
        // the serial form's speed default
        {{"--receiver=avr", "--path=/dev/ttyACM0"},
         T::BeastAvr, "AVR-USB", "avr:///dev/ttyACM0@115200", "CE", 0, 0, kNo},
        {{"--receiver=microadsb", "--baudrate=57600"},
         T::MicroAdsb, "unknown", "avr:///dev/ttyUSB0@57600", "CE", 0, 0, kNo},
        {{"--receiver=beast"},
         T::BeastAvr, "unknown", "/dev/ttyUSB0@3000000", "CEg", 0, 0, kNone},
        // beast-cfg replaces the letters' default
        {{"--receiver=beast", "--beast-cfg=Cd"},
         T::BeastAvr, "unknown", "/dev/ttyUSB0@3000000", "Cd", 0, 0, kNone},
        {{"--receiver=beast-tcp"},
         T::BeastAvr, "unknown", "tcp://192.168.1.170:10000", "CEg", 0, 0, kNone},
        {{"--receiver=radarcape"},
         T::Radarcape, "unknown", "/dev/ttyUSB0@3000000", "CEG", 0, 0, kNone},
        // the same string as beast-tcp, with type 6 and GPS timestamps
        {{"--receiver=radarcape-tcp"},
         T::Radarcape, "unknown", "tcp://192.168.1.170:10000", "CEG", 0, 0, kGps},
        {{"--receiver=uat-tcp"}, T::UatTcp, "unknown", "", "CE", 0, 0, kNone},
        {{"--receiver=uat-udp"}, T::UatUdp, "unknown", "", "CE", 0, 0, kNone},
        {{"--receiver=uat-kivo"}, T::UatUdp, "unknown", "", "CE", 0, 0, kNone},
        // unsupported: no reader
        {{"--receiver=sbs2"}, T::None, "unknown", "", "CE", 0, 0, kNone},
        // clang-format on
    };
    for (const auto& c : cases) {
        const std::string setting = c.options.front();
        // Needed for each row: many expect 0, "unknown" or an empty string, and values left by the
        // row before would break them or hide a missing assignment.
        kd::ResetReceiverGlobalsForTest();
        mlat.clear();
        ASSERT_EQ(configure(c.options), 0) << setting;
        EXPECT_EQ(kd::g_receiver_type, c.type) << setting;
        // Even the unsupported sbs2 returns 0 from the configuration; what marks it is that no
        // reader is started.
        EXPECT_EQ(kd::g_start_receiver, c.type != ReceiverType::None) << setting;
        EXPECT_EQ(kd::g_receiver_type_str, c.name) << setting;
        EXPECT_EQ(kd::g_receiver_device_path, c.connection) << setting;
        EXPECT_EQ(kd::g_beast_config, c.beast_config) << setting;
        EXPECT_EQ(kd::g_sbs1_type, c.sbs1_type) << setting;
        EXPECT_EQ(kd::g_sbs1_port, c.sbs1_port) << setting;
        // kNone means that the callback was not called at all, not that it was called with
        // Unknown.
        if (c.mlat == kNone) {
            EXPECT_TRUE(mlat.empty()) << setting;
        } else {
            EXPECT_THAT(mlat, ElementsAre(c.mlat)) << setting;
        }
        // The fake runner has no answer for the cron file's grep, and a failed grep counts as
        // updates being off.
        EXPECT_THAT(out, HasSubstr("[main][i]Automatic updates are DISABLED\n")) << setting;
        EXPECT_EQ(web_configured, 1) << setting;
        web_configured = 0;
    }
}

TEST_F(ReceiverConfigTest, PresentButEmptyOrMissingReceiverSetting) {
    // present but empty: the receiver branch runs and names the setting "not-defined"
    ASSERT_EQ(configure({"--offline=yes", "--raw=yes"}, {{"receiver", ""}}), 0);
    // An unsupported type is reported but does not end start-up: the call above returned 0, and
    // the raw server below is still switched on.
    EXPECT_THAT(out, HasSubstr("[e]Unsupported receiver type: not-defined\n"));
    EXPECT_EQ(kd::g_receiver_type, ReceiverType::None);
    EXPECT_TRUE(kd::g_start_raw_server) << "the branch's local servers start";

    // not given at all: nothing is configured and nothing said
    kd::ResetReceiverGlobalsForTest();
    // A new runner also drops the command log of the first call, so the empty log below speaks for
    // the second call alone.
    runner = FakeCommandRunner();
    ASSERT_EQ(configure({"--offline=yes", "--raw=yes"}), 0);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(runner.commands().empty()) << "no automatic-updates check";
    EXPECT_FALSE(kd::g_start_raw_server);
    EXPECT_FALSE(kd::g_start_receiver);
    // The counter was not reset between the two calls, so 2 means once for each.
    EXPECT_EQ(web_configured, 2) << "the web interface starts either way";
}

// Besides the result and the message, each row fixes how far start-up got: a bad key, a bare
// --receiver and a running dump1090 stop it before the web interface starts, a bad gps-mode only
// after.
TEST_F(ReceiverConfigTest, FailuresEndStartUpWithTheirMessage) {
    struct Case {
        std::vector<std::string> options;
        bool dump1090_running;
        const char* message;
        bool web_started;  // before the failure
        const char* why;
    } const cases[] = {
        // clang-format off
        {{"--kivokey=abcde", "--receiver=beast"}, false,
         "kivofeed --kivokey=0123456789ABCDEF\n\n", false, "a key of 5 characters"},
        {{"--receiver"}, false, "[e]Unsupported system?\n", false,
         "a bare --receiver names no receiver"},
        {{"--offline=yes", "--receiver=dvbt"}, true,
         "[e]There seems to be at least one instance of dump1090 running:\n"
         "[e]4711\n"
         "[e]Please change receiver type to avr-tcp or kill the dump1090 process!\n"
         "[e]More information available in the manual\n",
         false, "another dump1090 holds the DVB-T stick"},
        {{"--offline=yes", "--receiver=beast", "--gps-mode=NMEA"}, false,
         "[e]Unsupported gps-mode=NMEA!\n", true, "gps-mode is case-sensitive"},
        // clang-format on
    };
    for (const auto& c : cases) {
        web_configured = 0;
        // Mirrors pgrep: status 0 with the process number when one is found, status 1 and no
        // output otherwise. The number 4711 reappears in the expected message.
        runner.answers["/usr/bin/pgrep dump1090"] = {c.dump1090_running ? 0 : 1,
                                                     c.dump1090_running ? "4711" : ""};
        EXPECT_EQ(configure(c.options), -1) << c.why;
        EXPECT_THAT(out, HasSubstr(c.message)) << c.why;
        EXPECT_EQ(web_configured, c.web_started ? 1 : 0) << c.why;
    }
}

// The key "abc" is shorter than the five characters refused in the test above, so the first row
// passes only because offline mode skips the check. Offline also turns the feed off, while a
// missing key does not.
TEST_F(ReceiverConfigTest, OfflineAndFeedFlags) {
    struct Case {
        std::vector<std::string> options;
        bool offline;
        bool feed_enabled;
    } const cases[] = {
        // clang-format off
        {{"--offline=yes", "--kivokey=abc"}, true, false},  // offline skips the key check
        {{"--kivokey=ABCDEF"}, false, true},                // 6 characters are enough
        {{}, false, true},                                  // no key given
        // clang-format on
    };
    for (const auto& c : cases) {
        ASSERT_EQ(configure(c.options), 0);
        EXPECT_EQ(app.offline, c.offline);
        EXPECT_EQ(app.feed_enabled, c.feed_enabled);
    }
}

// Every row also passes --receiver=beast, yet none expects the Beast type: once a hardware family
// is recognised, by --system or by a marker file, the receiver setting is not consulted.
TEST_F(ReceiverConfigTest, HardwareFamiliesByMarkerFilesAndSystem) {
    struct Case {
        std::vector<std::string> options;
        std::set<std::string> markers;
        ReceiverType type;
        const char* name;
        const char* connection;
        // Each family brings its own mode, and --gps-mode overrides it: rcd alone gives Jetvision,
        // rcd with tsip gives Tsip.
        PositioningMode mode;
        bool own_hardware;
        bool receiver_gps;
        bool use_gps_time;
        // Stored the other way round from the global, which says "never writable"; the comparison
        // below negates it.
        bool config_writable;
        const char* why;
    } const cases[] = {
        // clang-format off
        {{}, {"/root/utils/.version"}, ReceiverType::Radarcape, "KIVO", "/dev/ttyS5",
         PositioningMode::Tsip, true, false, true, false, "own hardware by its version file"},
        {{"--system=kivo", "--gps-time=no"}, {}, ReceiverType::Radarcape, "KIVO", "/dev/ttyS5",
         PositioningMode::Tsip, true, false, false, false, "own hardware by name, no GPS time"},
        {{"--system=sorvel"}, {"/root/rcd"}, ReceiverType::Sorvel, "ZOL", "",
         PositioningMode::Nmea, true, false, true, false, "sorvel before the Radarcape files"},
        {{"--system=rcd"}, {"/root/utils/.version"}, ReceiverType::Radarcape, "Radarcape",
         "tcp://127.0.0.1:10006", PositioningMode::Jetvision, false, true, true, true,
         "a given system outweighs the version file"},
        {{"--43=tcp://10.0.0.9:10006"}, {"/lib/systemd/system/adsb.service"},
         ReceiverType::Radarcape, "Radarcape", "tcp://10.0.0.9:10006",
         PositioningMode::Jetvision, false, true, true, true, "Radarcape by its service file"},
        {{"--system=rcd", "--gps-mode=tsip"}, {}, ReceiverType::Radarcape, "Radarcape",
         "tcp://127.0.0.1:10006", PositioningMode::Tsip, false, true, true, true,
         "gps-mode chooses over the family"},
        // clang-format on
    };
    for (const auto& c : cases) {
        kd::ResetReceiverGlobalsForTest();
        // Every row expects 1 here, so a 1 left by the row before would hide a family that fails
        // to set it.
        g_is_radarcape_hw = 0;
        kd::SetConfigNeverWritableForTest(false);
        mlat.clear();
        // Replaces the set instead of adding to it, as a leftover version file would make the next
        // row own hardware.
        markers = c.markers;
        std::vector<std::string> options = c.options;
        options.push_back("--offline=yes");
        options.push_back("--receiver=beast");  // the families come first
        // Keeps the flight list, which is written on this hardware, inside the scratch directory.
        options.push_back("--json-file=" + dir.file("flights.js"));
        ASSERT_EQ(configure(options), 0) << c.why;
        EXPECT_EQ(kd::g_receiver_type, c.type) << c.why;
        EXPECT_EQ(kd::g_receiver_type_str, c.name) << c.why;
        EXPECT_EQ(kd::g_receiver_device_path, c.connection) << c.why;
        EXPECT_EQ(reading.positioning_mode, c.mode) << c.why;
        EXPECT_EQ(reading.own_hardware, c.own_hardware) << c.why;
        EXPECT_EQ(reading.receiver_gps, c.receiver_gps) << c.why;
        EXPECT_EQ(reading.use_gps_time, c.use_gps_time) << c.why;
        EXPECT_EQ(kd::g_is_config_never_writable, !c.config_writable) << c.why;
        EXPECT_EQ(g_is_radarcape_hw, 1) << c.why;
        EXPECT_THAT(mlat, ElementsAre(eMLATcompatibility::GpsNanoseconds)) << c.why;
        EXPECT_EQ(kd::g_beast_config, c.type == ReceiverType::Sorvel ? "CE" : "CEG") << c.why;
        // The updates line is printed by the receiver branch, so its absence proves that the
        // branch did not run.
        EXPECT_THAT(out, Not(HasSubstr("Automatic updates"))) << c.why;
    }
}

TEST_F(ReceiverConfigTest, OwnHardwareWritesTheFlightListAndServesByOption) {
    markers = {"/root/utils/.version"};
    // Old content is put there first, since emptying an already empty or missing file could not be
    // noticed.
    write_file(dir.file("stats.bin"), std::string(500, 'x'));
    const std::string flights = dir.file("flights.js");
    ASSERT_EQ(configure({"--offline=yes", "--json-file=" + flights, "--raw=yes", "--bs=yes",
                         "--mpx=yes"}),
              0);
    EXPECT_THAT(out, HasSubstr("[main][i]JSON generation to " + flights + "\n"));
    EXPECT_TRUE(kd::g_generate_json);
    // Asserted, not merely expected, because ftell below must not be given a null pointer.
    ASSERT_NE(kd::g_json_fp, nullptr);
    // The stream stands at 0 although the file already holds the placeholder, so the next list
    // overwrites it from the start.
    EXPECT_EQ(std::ftell(kd::g_json_fp), 0) << "rewound for the first flight list";
    // Read through a second handle, so this also shows that the placeholder was flushed. It is a
    // complete callback call, which a page can load before the first real list exists.
    EXPECT_EQ(read_file(flights), "kivo_callback({});");
    EXPECT_TRUE(kd::g_rx_stats_fp.is_open());
    EXPECT_EQ(read_file(dir.file("stats.bin")), "") << "emptied as it is opened";
    EXPECT_TRUE(kd::g_start_raw_server);
    EXPECT_EQ(kd::g_raw_server_params.port, 30334);
    EXPECT_TRUE(kd::g_start_basestation_server);
    EXPECT_EQ(kd::g_output_type, kd::kOutputBaseStation);
    EXPECT_TRUE(kd::g_start_sbs_multiplexer) << "for any receiver on this hardware";

    kd::ResetReceiverGlobalsForTest();
    // The directory "missing" is never created, so opening the file fails. That costs only the
    // flight list: configure still returns 0.
    const std::string unwritable = dir.file("missing/flights.js");
    ASSERT_EQ(configure({"--offline=yes", "--json-file=" + unwritable}), 0);
    EXPECT_THAT(out, HasSubstr("[main][e]JSON generation failed for " + unwritable + "\n"));
    EXPECT_FALSE(kd::g_generate_json);
    EXPECT_EQ(kd::g_output_type, kd::kOutputNone);
}

// Covers which servers start with which receiver. The raw port is checked in every row, even where
// no raw server starts.
TEST_F(ReceiverConfigTest, LocalServersOfTheReceiverBranch) {
    // Both warnings form one string, so it is found only when raw and bs were both asked for and
    // both refused, one directly after the other.
    constexpr const char* kNetWarnings =
        "[w]Detected --net argument for dump1090, disabling internal RAW feed!\n"
        "[w]Detected --net argument for dump1090, disabling internal BS feed!\n";
    struct Case {
        std::vector<std::string> options;
        bool raw;
        bool bs;
        bool mpx;
        // The DVB-T rows expect 30002 and the others 30334; the receiver type picks the port,
        // whether or not the server is started.
        std::uint16_t raw_port;
        bool net_warnings;
        const char* why;
    } const cases[] = {
        // clang-format off
        {{"--receiver=beast", "--raw=yes", "--bs=yes", "--mpx=yes"}, true, true, false, 30334,
         false, "no multiplexer for a Beast"},
        {{"--receiver=sbs1tcp", "--mpx=yes"}, false, false, true, 30334, false,
         "the multiplexer serves SBS-1 receivers"},
        {{"--receiver=sbs3usb", "--mpx=yes"}, false, false, true, 30334, false, "SBS-3 too"},
        {{"--receiver=dvbt", "--raw=yes"}, true, false, false, 30002, false,
         "the DVB-T decoder's raw port"},
        {{"--receiver=dvbt", "--raw=yes", "--bs=yes", "--procargs=--net-http-port 8080"}, false,
         false, false, 30002, true, "a decoder that serves the network keeps the ports"},
        {{"--receiver=beast", "--raw=no", "--bs=maybe"}, false, false, false, 30334, false,
         "only yes switches a server on"},
        // clang-format on
    };
    for (const auto& c : cases) {
        kd::ResetReceiverGlobalsForTest();
        std::vector<std::string> options = c.options;
        options.push_back("--offline=yes");
        ASSERT_EQ(configure(options), 0) << c.why;
        EXPECT_EQ(kd::g_start_raw_server, c.raw) << c.why;
        EXPECT_EQ(kd::g_start_basestation_server, c.bs) << c.why;
        EXPECT_EQ(kd::g_start_sbs_multiplexer, c.mpx) << c.why;
        EXPECT_EQ(kd::g_raw_server_params.port, c.raw_port) << c.why;
        // The output type follows the BaseStation server alone; raw and multiplexer leave it at
        // none.
        EXPECT_EQ(kd::g_output_type, c.bs ? kd::kOutputBaseStation : kd::kOutputNone) << c.why;
        EXPECT_EQ(out.find(kNetWarnings) != std::string::npos, c.net_warnings) << c.why;
    }
}

TEST_F(ReceiverConfigTest, DvbtDecoderCommandAndDriverUnload) {
    // A driver that is not loaded makes rmmod fail with status 1. This must not stop start-up, as
    // the assertion below still expects 0.
    runner.answers["/sbin/rmmod dvb_usb_rtl28xxu"] = {
        1, "rmmod: ERROR: Module dvb_usb_rtl28xxu is not currently loaded"};
    // The extra arguments have a leading blank and a double one; both must vanish from the
    // command. --mlat-without-gps=yes is what appends --mlat at its end.
    ASSERT_EQ(configure({"--offline=yes", "--receiver=dvbt", "--procargs= --gain  -10 --quiet",
                         "--mlat-without-gps=yes", "--mlat=no"}),
              0);
    // One blank between the words: the reader splits the command at blanks and runs it as an
    // argument vector, without a shell.
    EXPECT_EQ(kd::g_receiver_device_path,
              "exe:///usr/lib/kivo/dump1090 --gain -10 --quiet --raw --mlat");
    EXPECT_TRUE(kd::g_mlat_without_gps);
    EXPECT_FALSE(kd::g_start_mlat) << "--mlat for the decoder does not start the MLAT thread";
    // The first command is the automatic-updates grep. The order of the other two matters: a
    // running dump1090 ends start-up before the driver is unloaded.
    ASSERT_EQ(runner.commands().size(), 3u);
    EXPECT_EQ(runner.commands()[1], "/usr/bin/pgrep dump1090");
    EXPECT_EQ(runner.commands()[2], "/sbin/rmmod dvb_usb_rtl28xxu");
    // The tool's own output is passed on behind an "ERROR: " prefix, hence the two prefixes in a
    // row.
    EXPECT_THAT(
        out, HasSubstr("ERROR: rmmod: ERROR: Module dvb_usb_rtl28xxu is not currently loaded\n"));

    runner.answers["/sbin/rmmod dvb_usb_rtl28xxu"] = {0, ""};
    ASSERT_EQ(configure({"--offline=yes", "--receiver=dvbt-mr"}), 0);
    EXPECT_THAT(out, HasSubstr("\nOK\n"));
}

// The switch needs three things together: PiAware present, a running MLAT client and a listener on
// port 30005 that is open on all addresses. Each of the first rows lacks one of them.
TEST_F(ReceiverConfigTest, PiAwareBeastOutputReplacesAvrTcp) {
    // The first line is an unrelated loopback listener, so the search has to go beyond the first
    // entry, and must not combine its address with the port of the second.
    constexpr const char* kListener =
        "tcp        0      0 127.0.0.1:631     0.0.0.0:*     LISTEN\n"
        "tcp        0      0 0.0.0.0:30005     0.0.0.0:*     LISTEN\n";
    struct Case {
        // 0 means no PiAware and 1 present; after a switch the global reads 2, which is what the
        // loop checks.
        int has_piaware;
        const char* pgrep;
        const char* netstat;
        bool switched;
        const char* why;
    } const cases[] = {
        // clang-format off
        {0, "812", kListener, false, "without PiAware nothing is asked"},
        {1, "", kListener, false, "no MLAT client running"},
        {1, "0", kListener, false, "a zero is no process"},
        {1, "812\n990", "tcp 0 0 127.0.0.1:30005 0.0.0.0:* LISTEN\n", false,
         "a listener on loopback only is not PiAware's Beast output"},
        {1, "812\n990", kListener, true, "MLAT client and Beast output"},
        // clang-format on
    };
    for (const auto& c : cases) {
        kd::ResetReceiverGlobalsForTest();
        kd::SetHasPiawareForTest(c.has_piaware);
        // A new runner empties the command log, so the counts and positions below belong to this
        // row alone.
        runner = FakeCommandRunner();
        // An empty text gives status 1 as pgrep does without a match. The "0" row gets status 0,
        // so there the text itself has to be rejected.
        runner.answers["/usr/bin/pgrep -f fa-mlat-client"] = {c.pgrep[0] != '\0' ? 0 : 1, c.pgrep};
        runner.answers["/bin/netstat -nlt"] = {0, c.netstat};
        ASSERT_EQ(configure({"--offline=yes", "--receiver=avr-tcp"}), 0) << c.why;
        EXPECT_EQ(kd::g_receiver_device_path,
                  c.switched ? "tcp://localhost:30005" : "avr-tcp://localhost:30002")
            << c.why;
        // Type name, connection and Beast letters change together. The receiver type stays
        // BeastAvr in either case, so the same reader is used.
        EXPECT_EQ(kd::g_receiver_type_str, c.switched ? "DVBT-TCP-BEAST-RAW" : "AVR-TCP") << c.why;
        EXPECT_EQ(kd::g_beast_config, c.switched ? "Cg" : "CE") << c.why;
        EXPECT_EQ(kd::g_has_piaware, c.switched ? 2 : c.has_piaware) << c.why;
        EXPECT_EQ(kd::g_receiver_type, ReceiverType::BeastAvr) << c.why;
        if (c.has_piaware == 0) {
            EXPECT_EQ(runner.commands().size(), 1u) << "only the updates check";
        } else {
            // Index 1, because the updates check comes first.
            EXPECT_EQ(runner.commands()[1], "/usr/bin/pgrep -f fa-mlat-client");
        }
    }
    // The last row is the one that switches, so its log shows netstat being asked after the MLAT
    // client was found.
    EXPECT_EQ(runner.commands().back(), "/bin/netstat -nlt");
}

// The check's pattern against the real grep, over a copy of the cron file.
TEST_F(ReceiverConfigTest, AutomaticUpdatesByTheUpdatersCronLine) {
    // Runs the real commands but points grep at the scratch copy. The pattern therefore meets a
    // real grep, which a canned answer could not test.
    class GrepInScratch : public kd::CommandRunner {
    public:
        explicit GrepInScratch(std::string file) : m_file(std::move(file)) {}
        kd::CommandResult run(const std::string& program,
                              std::span<const std::string> args) override {
            // The arguments arrive as a read-only span, so they are copied before the path is
            // exchanged.
            std::vector<std::string> moved(args.begin(), args.end());
            // The file is grep's last argument; if the check looked at another path, nothing would
            // be exchanged and the ENABLED row would fail.
            if (program == "/bin/grep" && moved.back() == "/etc/cron.d/kivofeed_updater") {
                moved.back() = m_file;
            }
            return kd::system_command_runner().run(program, moved);
        }

    private:
        std::string m_file;
    };
    struct Case {
        const char* cron;
        const char* state;
    } const cases[] = {
        // clang-format off
        {"# m h dom mon dow user command\n17 3 * * * root /usr/lib/kivo/kivofeed_updater.sh\n",
         "ENABLED"},
        {"#17 3 * * * root /usr/lib/kivo/kivofeed_updater.sh\n", "DISABLED"},  // commented out
        {"17 3 * * root /usr/lib/kivo/kivofeed_updater.sh\n", "DISABLED"},    // four fields
        {"17 3 * * * pi /usr/lib/kivo/kivofeed_updater.sh\n", "DISABLED"},    // not root
        // clang-format on
    };
    for (const auto& c : cases) {
        // Rewritten for each row, so one row's line cannot satisfy the next.
        write_file(dir.file("cron"), c.cron);
        GrepInScratch grep(dir.file("cron"));
        // Not used by name, but it has to exist while the receiver setting is configured, as in
        // configure().
        const OptionStore options({"--offline=yes", "--receiver=beast"});
        kd::ReceiverConfigDependencies dependencies;
        dependencies.commands = &grep;
        testing::internal::CaptureStdout();
        // Calls the receiver branch directly, without the rest of start-up, so only the command
        // runner has to be supplied.
        ASSERT_TRUE(kd::configure_receiver_setting("beast", dependencies));
        EXPECT_THAT(testing::internal::GetCapturedStdout(),
                    HasSubstr(std::string("[main][i]Automatic updates are ") + c.state + "\n"))
            << c.cron;
    }
}

TEST_F(ReceiverConfigTest, TailSettingsAndStatusKeys) {
    struct Case {
        std::vector<std::string> options;
        // Raised to at least 30: 10 becomes 30, while 45 stays. Converted to 32 unsigned bits, -5
        // would become 4294967291, so the row expects the default 600.
        std::uint32_t reader_timeout;
        // The least value here is 1, so 0 becomes 1 and 90 stays; -1 is refused and leaves 600.
        std::int64_t http_timeout;
        const char* why;
    } const cases[] = {
        // clang-format off
        {{}, 600, 600, "defaults"},
        {{"--gt=10", "--http-timeout=0"}, 30, 1, "raised to their least"},
        {{"--gt=45", "--http-timeout=90"}, 45, 90, "kept above it"},
        {{"--gt=-5", "--http-timeout=-1"}, 600, 600,
         "a negative text is refused, not wrapped into years"},
        // clang-format on
    };
    for (const auto& c : cases) {
        kd::ResetReceiverGlobalsForTest();
        std::vector<std::string> options = c.options;
        options.push_back("--offline=yes");
        ASSERT_EQ(configure(options), 0) << c.why;
        EXPECT_EQ(kd::g_sbs1_global_timeout, c.reader_timeout) << c.why;
        EXPECT_EQ(kd::https_timeout, c.http_timeout) << c.why;
    }

    // Mixes both sources: raw and windowmode come from the saved file, the rest from the command
    // line. The status keys below must show values from either.
    ASSERT_EQ(configure({"--offline=yes", "--receiver=beast-tcp", "--host=10.0.0.2:30005",
                         "--mlat=yes", "--gps-mode=nmea", "--gps-ip=10.0.0.3:4001"},
                        {{"raw", "yes"}, {"windowmode", "2"}}),
              0);
    EXPECT_TRUE(kd::g_start_mlat);
    EXPECT_TRUE(kd::g_mlat_time);
    // Taken from windowmode in the saved file.
    EXPECT_EQ(kd::g_min_msg_limit, 2);
    // The lower-case spelling is accepted, whereas "NMEA" ends start-up in the failure test.
    EXPECT_EQ(reading.positioning_mode, PositioningMode::Nmea);
    EXPECT_EQ(reading.gps_device, "10.0.0.3:4001");
    // Settings are published under "cfg_" plus the option name. One that was not given, like bs,
    // is still published, with an empty value.
    const std::pair<const char*, const char*> keys[] = {
        {"cfg_receiver", "beast-tcp"},
        {"cfg_raw", "yes"},
        {"cfg_bs", ""},
        {"cfg_host", "10.0.0.2:30005"},
        {"cfg_windowmode", "2"},
        {"shutdown", "no"},
        {"build_timetamp", "Apr 10 2024 08:15:14"},
        {"build_version", "1.0.48-0"},
        {"build_arch", "static_armel"},
        {"extended_ui", "no"},
    };
    for (const auto& [key, value] : keys) {
        EXPECT_EQ(status(key), value) << key;
    }
}

}  // namespace
