// The option store's precedence and value readings, and the process-wide singleton.

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <libcommon/options.h>

#include <test_support/option_store.h>

namespace {

using libcommon_impl::ArgsData;
using libcommon_impl::lc_arg;
using libcommon_impl::lc_arg_bool;
using libcommon_impl::lc_arg_is_set;
using libcommon_impl::lc_arg_numeric;

// One row feeds arguments and file into an OptionStore and passes cfg_only on as the last argument
// of lc_arg. An empty string in expected is a found value, so it must stay distinct from null.
struct PrecedenceCase {
    const char* why;
    std::vector<std::string> arguments;
    std::unordered_map<std::string, std::string> file;
    bool cfg_only;
    const char* expected;  // null: the default pointer comes back
};

TEST(OptionStoreTest, CommandLineOverFileOverDefault) {
    const char* const kDefault = "fallback";
    const PrecedenceCase cases[] = {
        {"command line wins over the file", {"--port=1"}, {{"port", "2"}}, false, "1"},
        {"cfg_only skips the command line", {"--port=1"}, {{"port", "2"}}, true, "2"},
        {"the file when the command line lacks it", {"--other=1"}, {{"port", "2"}}, false, "2"},
        {"the default when neither has it", {"--other=1"}, {{"other", "2"}}, false, nullptr},
        {"cfg_only with the option only on the command line", {"--port=1"}, {}, true, nullptr},
        {"first matching argument wins", {"--port=1", "--port=3"}, {}, false, "1"},
        {"further equals signs belong to the value", {"--port=a=b"}, {}, false, "a=b"},
        {"an empty value is found, not defaulted", {"--port="}, {{"port", "2"}}, false, ""},
        {"a bare flag gives no value", {"--port"}, {{"port", "2"}}, false, "2"},
        {"a longer name is no match", {"--port-x=1"}, {}, false, nullptr},
        {"a shorter name is no match", {"--por=1"}, {}, false, nullptr},
        {"case matters", {"--PORT=1"}, {}, false, nullptr},
        {"one hyphen is never looked at", {"-port=1"}, {}, false, nullptr},
        {"no hyphens is never looked at", {"port=1"}, {}, false, nullptr},
        {"UTF-8 values pass unchanged", {"--port=Z\xC3\xBCrich"}, {}, false, "Z\xC3\xBCrich"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        // lc_arg takes no store argument: it reads the process-wide ArgsData, which this object
        // fills. The row's entries therefore have to be in place before the lookup.
        OptionStore store(row.arguments, row.file);
        const char* value = lc_arg("port", kDefault, false, row.cfg_only);
        if (row.expected == nullptr) {
            // On const char* this compares addresses, so a copy of "fallback" would fail.
            EXPECT_EQ(value, kDefault);
        } else {
            EXPECT_STREQ(value, row.expected);
        }
    }
}

TEST(OptionStoreTest, ValuePointsIntoTheStore) {
    OptionStore store({"--name=cli"}, {{"file", "from file"}});
    // "--name=" is 7 characters long and argv[0] is the program name, so the value starts at
    // argv[1] + 7. Both checks compare addresses: the result is borrowed, and must not be used
    // once the argument or map entry is gone.
    EXPECT_EQ(lc_arg("name"), ArgsData::instance().argv[1] + 7);
    EXPECT_EQ(lc_arg("file"), ArgsData::instance().values.at("file").c_str());
}

TEST(OptionStoreTest, EmptyStoreGivesDefaults) {
    ArgsData& store = ArgsData::instance();
    // A null argv with argc 0 stands for no arguments at all; a lookup must not read argv before
    // it has checked for that.
    store.argv = nullptr;
    store.argc = 0;
    store.values.clear();
    EXPECT_STREQ(lc_arg("x", "d"), "d");
    EXPECT_FALSE(lc_arg_is_set("x", true));
    EXPECT_TRUE(lc_arg_bool("x", true));
    EXPECT_EQ(lc_arg_numeric<int>("x", 7), 7);
}

TEST(OptionStoreTest, VerboseNoteForNullDefault) {
    OptionStore store({}, {});
    testing::internal::CaptureStdout();
    EXPECT_EQ(lc_arg("missing", nullptr, true), nullptr);
    EXPECT_EQ(lc_arg("quiet", nullptr, false), nullptr);
    EXPECT_STREQ(lc_arg("has-default", "d", true), "d");
    // The note for 'flag' shows that lc_arg_bool passes its verbose flag on to lc_arg but not its
    // own default: lc_arg sees null and prints, although the result is true.
    EXPECT_TRUE(lc_arg_bool("flag", true, true));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[i] lc_arg() - returning default NULL for 'missing'\n"
              "[i] lc_arg() - returning default NULL for 'flag'\n");
}

struct IsSetCase {
    const char* why;
    std::vector<std::string> arguments;
    std::unordered_map<std::string, std::string> file;
    bool also_config;
    bool expected;
};

// Presence counts, not the value: "--uat=no" is set. The name has to stop at the end of the
// argument or at an equals sign, so "--uat-port=10978" does not set "uat", though it starts with
// the same five characters.
TEST(OptionStoreTest, IsSet) {
    const IsSetCase cases[] = {
        {"bare flag", {"--uat"}, {}, false, true},
        {"flag with a value, even no", {"--uat=no"}, {}, false, true},
        {"flag with an empty value", {"--uat="}, {}, false, true},
        {"a longer option with the same start", {"--uat-port=10978"}, {}, false, false},
        {"a shorter option", {"--ua"}, {}, false, false},
        {"single hyphen", {"-uat"}, {}, false, false},
        {"the program name is not an argument", {}, {}, false, false},
        {"file key without also_config", {}, {{"uat", "yes"}}, false, false},
        {"file key with also_config", {}, {{"uat", "yes"}}, true, true},
        {"file key with an empty value", {}, {{"uat", ""}}, true, true},
        {"neither", {"--other"}, {{"other", "1"}}, true, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        OptionStore store(row.arguments, row.file);
        EXPECT_EQ(lc_arg_is_set("uat", row.also_config), row.expected);
    }
}

TEST(OptionStoreTest, ProgramNameIsNeverMatched) {
    OptionStore store({}, {});
    std::string program = "--uat=1";
    // argv[0] carries text that would match as an argument, so a scan starting at index 0 in place
    // of 1 would find it.
    char* argv[] = {program.data(), nullptr};
    ArgsData::instance().argv = argv;
    ArgsData::instance().argc = 1;
    EXPECT_FALSE(lc_arg_is_set("uat", false));
    EXPECT_EQ(lc_arg("uat"), nullptr);
}

struct BoolCase {
    const char* text;
    bool expected;  // with the default true
    // With a default of true, a rejected text and an accepted "yes" give the same result; the
    // error line this flag asks for tells them apart.
    bool bad;
};

TEST(OptionStoreTest, BoolValues) {
    const BoolCase cases[] = {
        {"1", true, false},  {"yes", true, false}, {"0", false, false},   {"no", false, false},
        {"YES", true, true}, {"Yes", true, true},  {" yes", true, true},  {"yes ", true, true},
        {"", true, true},    {"true", true, true}, {"false", true, true}, {"2", true, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        OptionStore store({std::string("--flag=") + row.text}, {});
        testing::internal::CaptureStdout();
        EXPECT_EQ(lc_arg_bool("flag", true), row.expected);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed, row.bad ? std::string("[e] lc_arg_bool() - bad value '") + row.text +
                                         "' for 'flag'\n"
                                   : std::string());
    }
}

TEST(OptionStoreTest, BoolFromFileAndDefault) {
    // The defaults passed for "on" and "off" are the opposite of the file's values, so neither
    // result can come from the fallback.
    OptionStore store({}, {{"on", "yes"}, {"off", "0"}});
    EXPECT_TRUE(lc_arg_bool("on", false));
    EXPECT_FALSE(lc_arg_bool("off", true));
    EXPECT_FALSE(lc_arg_bool("absent", false));
    EXPECT_TRUE(lc_arg_bool("absent", true));
}

struct NumericCase {
    const char* text;
    std::uint16_t expected;  // with the default 4242
    bool bad;
};

// The number has to lie within 0 to 65535, or the default comes back with an error line: 65536
// must not wrap to 0, nor -1 to 65535. Leading digits are enough, as "12abc" shows, but a space or
// plus sign in front is refused.
TEST(OptionStoreTest, NumericUnsigned16) {
    const NumericCase cases[] = {
        {"65535", 65535, false},
        {"0", 0, false},
        {"10978", 10978, false},
        {"12abc", 12, false},  // trailing characters are ignored
        {"65536", 4242, true},
        {"-1", 4242, true},
        {" 5", 4242, true},
        {"+5", 4242, true},
        {"abc", 4242, true},
        {"", 4242, true},
        {"0x10", 0, false},                                // no radix prefix: the 0 is the number
        {"99999999999999999999999999999999", 4242, true},  // long digit run must not wrap
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        OptionStore store({std::string("--uat-port=") + row.text}, {});
        testing::internal::CaptureStdout();
        EXPECT_EQ(lc_arg_numeric<std::uint16_t>("uat-port", 4242, 10), row.expected);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed, row.bad ? std::string("[e] lc_arg_int() - bad value '") + row.text +
                                         "' for 'uat-port'\n"
                                   : std::string());
    }
}

TEST(OptionStoreTest, NumericSigned32AndBases) {
    // 2147483648 is one above the largest 32-bit signed value, so "big" falls back to 9. In their
    // bases, ff is 15 * 16 + 15 = 255 and 101 is 4 + 1 = 5.
    OptionStore store({"--neg=-12", "--hex=ff", "--bin=101", "--big=2147483648"},
                      {{"curl_max_buffer_mb", "100"}});
    EXPECT_EQ(lc_arg_numeric<std::int32_t>("neg", 0), -12);
    EXPECT_EQ(lc_arg_numeric<std::int32_t>("hex", 0, 16), 255);
    EXPECT_EQ(lc_arg_numeric<std::int32_t>("bin", 0, 2), 5);
    EXPECT_EQ(lc_arg_numeric<std::int32_t>("curl_max_buffer_mb", 1), 100);
    // Captured only to keep the expected error line out of the test log; the text is thrown away.
    testing::internal::CaptureStdout();
    EXPECT_EQ(lc_arg_numeric<std::int32_t>("big", 9), 9);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(lc_arg_numeric<std::int32_t>("absent", -3), -3);
}

struct Probe : Singleton<Probe> {};

// Runs as an exit handler: code 3 means the call threw, 4 that it returned. std::_Exit ends the
// process at once, because calling std::exit again from a handler is undefined. An exception of
// another type would escape and end in std::terminate.
void use_probe_after_exit() {
    try {
        Probe::instance();
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::_Exit(3);
    }
    std::_Exit(4);
}

TEST(SingletonTest, OneInstancePerProcess) {
    EXPECT_EQ(&Probe::instance(), &Probe::instance());
    EXPECT_EQ(&ArgsData::instance(), &Singleton<ArgsData>::instance());
}

TEST(SingletonDeathTest, InstanceAfterDestructionThrows) {
    // The threadsafe style re-executes the test binary and runs just this test in the child. Probe
    // therefore does not exist yet when the child starts, even if the previous test has used it in
    // the parent, and the registration order below holds.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Registered before the owner exists, so it runs after the owner is destroyed.
            std::atexit(use_probe_after_exit);
            Probe::instance();
            std::exit(0);
        },
        testing::ExitedWithCode(3), "instance\\(\\) cannot be called after destroy\\(\\)");
}

}  // namespace
