// The configuration: reading the file and command line, validation and saving the file safely.

#include <sbs1tcp/settings/config.h>
#include <sbs1tcp/settings/config_file.h>
#include <tarsk/tarsk_configuration.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <test_support/option_store.h>
#include <test_support/scratch_dir.h>
#include "support/config_access_as_root.h"

namespace {

using kivo::decoder::Config;
using testing::HasSubstr;

// The configuration file's lines as the program reads them, with the command line beside it.
TEST(ConfigFileTest, LinesOfTheFileAndTheCommandLine) {
    struct Case {
        const char* key;
        const char* expected;  // null: not set
        const char* why;
    } const cases[] = {
        {"host", "10.0.0.5:30005", "blanks around = are skipped"},
        {"path", "/dev/tty USB0", "a quoted value keeps its blank"},
        {"procargs", "--quiet", "an unquoted value ends at a blank"},
        {"baudrate", "115200", "an unquoted value ends at ;"},
        {"gt", "", "a line ending after = gives an empty value"},
        {"mpx", "runs to the end", "an unclosed quote runs to the end of the line"},
        {"bs", "yes", "a carriage return ends the value and is trimmed from the key"},
        {"raw", "first", "of two lines with the same key the first wins"},
        {"#mlat", nullptr, "a line starting with # is a comment"},
        {"receiver", "beast-tcp", "the command line wins over the file"},
        {"kivokey", "ABCDEFGHIJKLMNOP", "the file's value where the command line has none"},
    };
    ScratchDir dir;
    const std::string path = dir.file("kivofeed.ini");
    write_file(path,
               "host = 10.0.0.5:30005\n"
               "path=\"/dev/tty USB0\"\n"
               "procargs=--quiet --net\n"
               "baudrate=115200;comment\n"
               "gt=\n"
               "mpx='runs to the end\n"
               " bs\r=yes\r\n"
               "raw=first\n"
               "raw=second\n"
               "#mlat=yes\n"
               "=no key\n"
               "no equals sign\n"
               "receiver=avr\n"
               "kivokey=ABCDEFGHIJKLMNOP\n");
    OptionStore options({"--config-file=" + path, "--receiver=beast-tcp"});
    testing::internal::CaptureStderr();
    kivo::decoder::load_config_file();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_THAT(errors, HasSubstr("libcommon read_config invalid line - =no key"));
    EXPECT_THAT(errors, HasSubstr("libcommon read_config invalid line - no equals sign"));
    for (const auto& c : cases) {
        const char* value = libcommon_impl::lc_arg(c.key);
        if (c.expected == nullptr) {
            EXPECT_EQ(value, nullptr) << c.why;
        } else {
            ASSERT_NE(value, nullptr) << c.why;
            EXPECT_STREQ(value, c.expected) << c.why;
        }
    }
}

TEST(ConfigTest, NumbersTakeTheirLeadingDigits) {
    OptionStore options({"--low-latency-offline-buffer-max-size-mb=45MB",
                         "--low-latency-offline-buffer-save-interval-sec=abc",
                         "--low-latency-offline-buffer-min-available-space-mb=4294967296",
                         "--low-latency-config-reload-interval-sec="});
    testing::internal::CaptureStdout();
    const Config config;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(config.offline_buffer_max_size_mb, 45u);
    EXPECT_EQ(config.offline_buffer_save_interval_sec, 120u);
    EXPECT_EQ(config.offline_buffer_min_available_space_mb, 10u);
    EXPECT_EQ(config.config_reload_interval_sec, 3600u);
    EXPECT_THAT(out, HasSubstr("[e] lc_arg_int() - bad value 'abc' for "
                               "'low-latency-offline-buffer-save-interval-sec'"));
    EXPECT_THAT(out, HasSubstr("bad value '4294967296'"));
    EXPECT_EQ(config.raw_base_path, "/tmp");
}

TEST(ConfigTest, TarskConfigurationIsMadeOnceFromTheOptions) {
    const OptionStore defaults({"--kivokey=ABCDEFGHIJKLMNOP"});
    Config config;
    const auto tarsk = config.get_tarsk_config();
    EXPECT_EQ(tarsk, config.get_tarsk_config());
    EXPECT_EQ(tarsk->get_kivo_key(), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(tarsk->refresh_period(), std::chrono::seconds(3600));
    EXPECT_EQ(tarsk->feed_service().base_url, "https://tarsk.kivofeed.net");
    EXPECT_FALSE(tarsk->is_enabled()) << "made idle: nothing fetched yet";

    const OptionStore options(
        {"--low-latency-config-reload-interval-sec=7200", "--tarsk-feed-host=127.0.0.1:8443"});
    Config other;
    EXPECT_EQ(other.get_tarsk_config()->refresh_period(), std::chrono::seconds(7200));
    EXPECT_EQ(other.get_tarsk_config()->feed_service().base_url, "https://127.0.0.1:8443");
}

TEST(ConfigTest, ValidationExitCodes) {
    struct Case {
        const char* kivokey;
        const char* receiver;
        int status;
        const char* message;  // the whole standard error output
    } const cases[] = {
        // no key at all
        {"", "beast-tcp", 1, "kivokey is not set or is empty\n"},
        // 15 characters: the length, and the key only masked
        {"ABCDEFGHIJKLMNO", "beast-tcp", 2, "kivokey=AB************* length 15 != 16\n"},
        // "!" last: the 15 characters before it show masked, nothing after it
        {"ABCDEFGHIJKLMNO!", "beast-tcp", 3,
         "invalid character in the kivokey at position 15, \"AB*************>>!<<\"\n"},
        // a bad character inside the key
        {"ABCD EFGHIJKLMNO", "beast-tcp", 3,
         "invalid character in the kivokey at position 4, \"AB**>> <<***********\"\n"},
        // a letter outside ASCII counts as a bad character
        {"ABCDEFGHIJKLMN\xc3\xa9", "beast-tcp", 3,
         "invalid character in the kivokey at position 14, \"AB************>>\xc3<<*\"\n"},
        {"ABCDEFGHIJKLMNOP", "", 4, "receiver is not set or is empty\n"},
        {"ABCDEFGHIJKLMNOP", "beast_tcp", 5,
         "invalid character in the receiver field at position 5, \"beast>>_<<tcp\"\n"},
        {"ABCDEFGHIJKLMNOP", "beast-tcp", 0, ""},
    };
    for (const auto& c : cases) {
        OptionStore options(
            {std::string("--kivokey=") + c.kivokey, std::string("--receiver=") + c.receiver});
        const Config config;
        testing::internal::CaptureStderr();
        EXPECT_EQ(kivo::decoder::validate_config(config), c.status) << c.kivokey;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.kivokey;
    }
}

class SaveTest : public testing::Test {
protected:
    SaveTest() : options({"--config-file=" + dir.file("kivofeed.ini"), "--net-host=cmdline"}) {
        auto& values = libcommon_impl::ArgsData::instance().values;
        // The file as read at start, which a save never writes back.
        values = {{"net-host", "from-file"},
                  {"log-base", ""},
                  {"timestamper", "yes"},
                  {"receiver", "avr"}};
    }

    std::string path() const { return dir.file("kivofeed.ini"); }

    ScratchDir dir;
    OptionStore options;
};

// A new file: the saved keys in their list order, nothing of the file as read at start.
TEST_F(SaveTest, WritesSavedKeysExactly) {
    const std::map<std::string, std::string> values = {
        {"uat-port", "30978"},  // last of the saved list
        {"receiver", "beast-tcp"},
        {"kivokey", "ABCDEFGHIJKLMNOP"},
        {"host", ""},             // empty: not written
        {"net-host", "ignored"},  // maintained keys never come from the caller
        {"unknown", "dropped"},   // in neither list
    };
    ASSERT_TRUE(kivo::decoder::kivo_save_config(values));
    EXPECT_EQ(read_file(path()),
              "receiver=\"beast-tcp\"\n"
              "kivokey=\"ABCDEFGHIJKLMNOP\"\n"
              "uat-port=\"30978\"\n");
    struct stat info {};
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the file holds the sharing key";
}

TEST_F(SaveTest, RefusesValuesTheReaderCannotReadBack) {
    write_file(path(), "receiver=\"avr\"\n");
    for (const char* bad : {"a\"b", "line\nkivokey=stolen", "cr\r", "tab\there"}) {
        EXPECT_FALSE(kivo::decoder::kivo_save_config({{"procargs", bad}})) << bad;
        EXPECT_EQ(read_file(path()), "receiver=\"avr\"\n") << "the old file stays whole";
    }
    EXPECT_EQ(std::distance(
                  std::filesystem::directory_iterator(std::filesystem::path(path()).parent_path()),
                  std::filesystem::directory_iterator{}),
              1)
        << "no temporary file left behind";
}

TEST_F(SaveTest, ReplacesASymbolicLinksTargetAndKeepsTheLink) {
    const std::string target = dir.file("real.ini");
    write_file(target, "old\n");
    std::filesystem::create_symlink(target, path());
    ASSERT_TRUE(kivo::decoder::kivo_save_config({{"receiver", "avr"}}));
    EXPECT_TRUE(std::filesystem::is_symlink(path()));
    EXPECT_EQ(read_file(target), "old\nreceiver=\"avr\"\n");
}

TEST_F(SaveTest, WritesTheTargetOfADanglingLink) {
    std::filesystem::create_directory(dir.path() / "etc");
    std::filesystem::create_symlink("etc/real.ini", path());  // relative, and nothing there yet
    ASSERT_TRUE(kivo::decoder::kivo_save_config({{"receiver", "avr"}}));
    EXPECT_TRUE(std::filesystem::is_symlink(path()));
    EXPECT_EQ(read_file(dir.file("etc/real.ini")), "receiver=\"avr\"\n");
}

// Everything the save does not write stays byte for byte, in its place; the file is read as it
// is at save time, not as it was at start.
TEST_F(SaveTest, KeepsEveryOtherLineInItsPlace) {
    write_file(path(),
               "# receiver settings, edited by hand\n"
               "receiver=beast\n"         // replaced in place
               "httpd-home=/srv/www\n"    // in neither list: kept
               "\n"                       // blank line: kept
               "host = 10.0.0.5:30005\n"  // a saved key the caller leaves out: kept
               "lpmap=yes ; ground traffic\n"
               "net-host=edited\r\n"  // maintained, edited since the start: kept
               "receiver=second\n"    // a later line of a written key: removed
               "not a setting\n"      // malformed: kept as it is
               "net-proto=udp\n"      // maintained, not in the file at start: kept
               "  # indented, so not a comment\n"
               "uat-host=x");  // the last line without a line end: kept
    ASSERT_TRUE(kivo::decoder::kivo_save_config({{"receiver", "avr"}, {"mlat", "yes"}}));
    EXPECT_EQ(read_file(path()),
              "# receiver settings, edited by hand\n"
              "receiver=\"avr\"\n"
              "httpd-home=/srv/www\n"
              "\n"
              "host = 10.0.0.5:30005\n"
              "lpmap=yes ; ground traffic\n"
              "net-host=edited\r\n"
              "not a setting\n"
              "net-proto=udp\n"
              "  # indented, so not a comment\n"
              "uat-host=x\n"
              "mlat=\"yes\"\n");

    // A second save of the same values changes nothing.
    const std::string once = read_file(path());
    ASSERT_TRUE(kivo::decoder::kivo_save_config({{"receiver", "avr"}, {"mlat", "yes"}}));
    EXPECT_EQ(read_file(path()), once);
}

// What a save leaves alone is the file as it is now, whatever the start read or the caller
// leaves out.
TEST_F(SaveTest, LinesTheSaveDoesNotWriteStayByteForByte) {
    struct Case {
        const char* what;
        std::unordered_map<std::string, std::string> at_start;  // the file as read at start
        std::string before;
        std::map<std::string, std::string> values;
        std::string after;
    };
    const Case cases[] = {
        {"a maintained key edited after the start keeps the edit",
         {{"net-host", "old.example"}},
         "receiver=\"beast\"\nnet-host=new.example\n",
         {{"receiver", "avr"}},
         "receiver=\"avr\"\nnet-host=new.example\n"},
        {"saved keys the form does not send are kept",
         {},
         "gt=45\nautostart=yes\nmlat-without-gps=\"yes\"\n",
         {{"receiver", "avr"}},
         "gt=45\nautostart=yes\nmlat-without-gps=\"yes\"\nreceiver=\"avr\"\n"},
        {"a maintained value with a double quote does not stop the save",
         {{"log-base", "/var/log/\"kivo\""}},
         "log-base=/var/log/\"kivo\"\n",
         {{"mlat", "yes"}},
         "log-base=/var/log/\"kivo\"\nmlat=\"yes\"\n"},
        {"a saved key sent empty is removed, every line of it",
         {},
         "host=10.0.0.5:30005\n# feeder\nhost=10.0.0.6:30005\n",
         {{"host", ""}},
         "# feeder\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        libcommon_impl::ArgsData::instance().values = c.at_start;
        write_file(path(), c.before);
        ASSERT_TRUE(kivo::decoder::kivo_save_config(c.values));
        EXPECT_EQ(read_file(path()), c.after);
    }
}

// Root may write any file, so the answer it gets is no reason to overwrite one that its owner
// made read-only.
TEST_F(SaveTest, FileWithoutWriteBitsIsNotWritableEvenForRoot) {
    const ConfigAccessAsRoot as_root;
    const std::string text = "receiver=\"beast\"\n# by hand\n";
    const struct {
        mode_t mode;
        bool writable;
    } cases[] = {
        {0444, false},
        {0400, false},
        {0600, true},  // the control: the same check lets a writable file be saved
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        write_file(path(), text);
        ASSERT_EQ(::chmod(path().c_str(), c.mode), 0);
        EXPECT_TRUE(kivo::decoder::kivo_check_config(false, false, false));
        EXPECT_EQ(kivo::decoder::is_config_writable(), c.writable);
        EXPECT_EQ(kivo::decoder::config_file_denied(path()), !c.writable);
        EXPECT_EQ(kivo::decoder::kivo_save_config({{"receiver", "avr"}}), c.writable);
        if (!c.writable) {
            EXPECT_EQ(read_file(path()), text) << "the file is unchanged";
        }
        ::unlink(path().c_str());
    }
}

TEST_F(SaveTest, FailsWhenTheDirectoryCannotBeWritten) {
    OptionStore elsewhere({"--config-file=/proc/kivofeed.ini"});
    EXPECT_FALSE(kivo::decoder::kivo_save_config({{"receiver", "avr"}}));
}

TEST_F(SaveTest, CheckTellsWhetherTheFileCanBeWritten) {
    EXPECT_FALSE(kivo::decoder::kivo_check_config(false, false, false));
    EXPECT_TRUE(kivo::decoder::is_config_writable()) << "missing, in a writable directory";
    write_file(path(), "receiver=avr\n");
    EXPECT_TRUE(kivo::decoder::kivo_check_config(false, false, false));
    EXPECT_TRUE(kivo::decoder::is_config_writable());
}

TEST(ConfigCheckTest, StrictFormEndsTheProgramWhenTheFileCannotBeCreated) {
    OptionStore options({"--config-file=/proc/no-such-dir/kivofeed.ini"});
    EXPECT_EXIT(kivo::decoder::kivo_check_config(true, true, true), testing::ExitedWithCode(255),
                "");
}

}  // namespace
