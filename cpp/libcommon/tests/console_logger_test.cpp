// The console logger's lines, patterns, levels, names, time-zone check and writes at exit.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <libcommon/console_logger.h>

#include <test_support/capture_stdout.h>
#include <test_support/scratch_dir.h>

// Each case runs in a process of its own under CTest: the worker, the name counter and the
// default level are process-wide, and several cases need them untouched.
namespace {

using kivo::libcommon::ConsoleLogger;
using Level = spdlog::level::level_enum;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kMarker = "--- end of test output ---";

// What the logger worker writes to stdout while body runs. A marker line logged afterwards
// shows when the worker has caught up. Expectations belong after the call: gtest reports
// failures on stdout, which is captured meanwhile.
template <typename Body>
std::string logged_by(Body body) {
    StdoutCapture capture;
    body();
    ConsoleLogger marker(ConsoleLogger::get_default_log_format());
    marker.log(Level::err, {}, kMarker);
    std::string text = capture.until(kMarker);
    const std::string line = std::string("[E] ") + kMarker + "\n";
    if (const auto at = text.find(line); at != std::string::npos) {
        text.erase(at, line.size());
    }
    return text;
}

TEST(ConsoleLoggerTest, LineIsLevelLetterBlankAndText) {
    const std::string text = logged_by([] {
        kivo::libcommon::debug("debug {}", 1);
        kivo::libcommon::info("{} - created base directory for {}", "open", "/dev/shm/monitor/x");
        kivo::libcommon::warn("warn {:>3}", 7);
        kivo::libcommon::error("error {}", std::string("text"));
        const std::string lvalue = "lvalue";
        kivo::libcommon::info("plain text, then {} and {}", lvalue, 2.5);
        kivo::libcommon::info("no arguments");
    });
    EXPECT_EQ(text,
              "[D] debug 1\n"
              "[I] open - created base directory for /dev/shm/monitor/x\n"
              "[W] warn   7\n"
              "[E] error text\n"
              "[I] plain text, then lvalue and 2.5\n"
              "[I] no arguments\n");
}

TEST(ConsoleLoggerTest, FormatCarriesWhereTheCallIsWritten) {
    const kivo::libcommon::LocFormat<fmt::format_string<int>> format("value {}");
    const auto line = __LINE__ - 1;
    EXPECT_EQ(format.location.line, line);
    EXPECT_THAT(format.location.file_name, testing::EndsWith("console_logger_test.cpp"));
    EXPECT_EQ(fmt::format(format.format, 3), "value 3");
}

TEST(ConsoleLoggerTest, PatternStrings) {
    EXPECT_EQ(ConsoleLogger::get_format_prefix(), "[%L]");
    EXPECT_EQ(ConsoleLogger::get_default_log_format(), "[%L] %v");
}

TEST(ConsoleLoggerTest, DefaultLevelAppliesToLoggersBuiltAfterwards) {
    Level late_thread_level = Level::trace;
    const std::string text = logged_by([&] {
        // Built while the default is unset: shows debug lines.
        ConsoleLogger::get_instance();
        ConsoleLogger::set_default_level(Level::info);
        kivo::libcommon::debug("main thread debug before set_level");
        std::thread([&] {
            late_thread_level = ConsoleLogger::get_instance().get_level();
            kivo::libcommon::debug("late thread debug");
            kivo::libcommon::info("late thread info");
        }).join();
        ConsoleLogger::get_instance().set_level(Level::info);
        kivo::libcommon::debug("main thread debug after set_level");
    });
    EXPECT_EQ(late_thread_level, Level::info);
    EXPECT_EQ(text,
              "[D] main thread debug before set_level\n"
              "[I] late thread info\n");
}

std::uint64_t name_number(const std::string& name) {
    const std::string prefix = "kivo.unique_name.";
    EXPECT_EQ(name.substr(0, prefix.size()), prefix);
    return std::stoull(name.substr(prefix.size()));
}

TEST(ConsoleLoggerTest, LoggersGetUniqueNamesInCreationOrder) {
    std::string first;
    std::string second;
    std::thread([&] { first = ConsoleLogger::get_instance().name(); }).join();
    std::thread([&] { second = ConsoleLogger::get_instance().name(); }).join();
    EXPECT_EQ(name_number(second), name_number(first) + 1);
}

TEST(ConsoleLoggerDeathTest, FirstLoggerOfAProcessIsNumberOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string first;
            std::thread([&] { first = ConsoleLogger::get_instance().name(); }).join();
            const std::string second = ConsoleLogger::get_instance().name();
            std::fprintf(stderr, "%s %s\n", first.c_str(), second.c_str());
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "^kivo\\.unique_name\\.1 kivo\\.unique_name\\.2\n$");
}

struct DefaultLevelCase {
    const char* name;
    Level expected;
};

TEST(ConsoleLoggerTest, DefaultLevelByName) {
    const DefaultLevelCase cases[] = {
        {"trace", Level::trace},  {"debug", Level::debug},       {"info", Level::info},
        {"warning", Level::warn}, {"warn", Level::warn},         {"error", Level::err},
        {"err", Level::err},      {"critical", Level::critical}, {"off", Level::off},
        {"OFF", Level::off},      {"Off", Level::off},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ConsoleLogger::set_default_level(row.name);
        ConsoleLogger logger(ConsoleLogger::get_default_log_format());
        EXPECT_EQ(logger.get_level(), row.expected);
    }
}

TEST(ConsoleLoggerTest, UnknownDefaultLevelThrowsAndChangesNothing) {
    ConsoleLogger::set_default_level(Level::warn);
    for (const char* name : {"Info", "INFO", "verbose", "", "warn "}) {
        SCOPED_TRACE(name);
        try {
            ConsoleLogger::set_default_level(std::string(name));
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Invalid default log level requested: ") + name);
        }
        ConsoleLogger logger(ConsoleLogger::get_default_log_format());
        EXPECT_EQ(logger.get_level(), Level::warn);
    }
}

struct SetLevelCase {
    const char* name;
    Level expected;
    const char* shown;  // what the mismatch warning prints, empty when nothing shows
};

TEST(ConsoleLoggerTest, SetLevelByName) {
    const SetLevelCase cases[] = {
        {"debug", Level::debug, ""},
        {"warning", Level::warn, ""},
        {"INFO", Level::off, ""},  // looked up exactly: unknown, so off
        // An alias: the level is set, and the mismatch shows since warnings pass.
        {"warn", Level::warn, "[W] set_level - invalid level (requested warn, actual warning)\n"},
        {"err", Level::err, ""},    // an alias; the warning is below err and stays hidden
        {"bogus", Level::off, ""},  // unknown: off, so its own warning is hidden
        {"Info", Level::off, ""},   // not a spdlog name either
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Level level = Level::trace;
        const std::string text = logged_by([&] {
            ConsoleLogger logger(ConsoleLogger::get_default_log_format());
            logger.set_level(std::string(row.name));
            level = logger.get_level();
        });
        EXPECT_EQ(level, row.expected);
        EXPECT_EQ(text, row.shown);
    }
}

std::string time_zone_check_in(const char* zone) {
    return logged_by([zone] {
        ::setenv("TZ", zone, 1);
        ::tzset();
        ConsoleLogger::get_instance().check_time_zone();
    });
}

TEST(ConsoleLoggerTest, TimeZoneCheckSilentInUtc) {
    EXPECT_EQ(time_zone_check_in("UTC0"), "");
}

TEST(ConsoleLoggerTest, TimeZoneCheckWarnsElsewhere) {
    const std::string text = time_zone_check_in("CET-1");
    const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
    EXPECT_THAT(text, testing::MatchesRegex("\\[E\\] Local time: " + stamp +
                                            " \\+0100\n"
                                            "\\[E\\] GMT\\+0 time: " +
                                            stamp +
                                            " \\+0000\n"
                                            "\\[E\\] Your machine should be set as GMT\\+0 "
                                            "time zone!\n"
                                            "\\[W\\] Time zone is not set to GMT\\+0\n"));
}

// Logs from a thread-local object that outlives the thread's own logger.
struct LogsWhenDestroyed {
    ~LogsWhenDestroyed() { kivo::libcommon::info("logged after the thread's logger ended"); }
};

TEST(ConsoleLoggerTest, LogAfterThreadLoggerEndedIsWritten) {
    ConsoleLogger::set_default_level(Level::info);
    const std::string text = logged_by([] {
        std::thread([] {
            thread_local LogsWhenDestroyed probe;  // built first, so destroyed after the logger
            (void)probe;
            kivo::libcommon::info("thread logs");
        }).join();
    });
    EXPECT_THAT(text, HasSubstr("[I] thread logs\n"));
    EXPECT_THAT(text, HasSubstr("[I] logged after the thread's logger ended\n"));
}

TEST(ConsoleLoggerTest, ShutdownWritesTheQueueBeforeReturning) {
    std::string at_shutdown;
    std::string at_end;
    {
        StdoutCapture capture;
        for (int i = 0; i < 1000; ++i) {
            kivo::libcommon::info("queued {}", i);
        }
        ConsoleLogger::shutdown();
        at_shutdown = capture.text();  // no waiting: everything must be there already
        kivo::libcommon::warn("after shutdown");
        ConsoleLogger::shutdown();  // a second call changes nothing
        kivo::libcommon::error("after the second shutdown");
        at_end = capture.text();
    }
    std::string queued;
    for (int i = 0; i < 1000; ++i) {
        queued += fmt::format("[I] queued {}\n", i);
    }
    EXPECT_EQ(at_shutdown.size(), queued.size());
    EXPECT_TRUE(at_shutdown == queued);
    EXPECT_EQ(at_end.substr(std::min(at_end.size(), queued.size())),
              "[W] after shutdown\n[E] after the second shutdown\n");
}

constexpr int kExitLines = 3000;

void log_after_worker_ended() {
    kivo::libcommon::error("from an exit handler");
}

// The death-test child runs this test again from the start; the file name travels in the
// environment so both processes agree on it.
std::string exit_output_path() {
    if (const char* path = std::getenv("KIVO_EXIT_OUTPUT")) {
        return path;
    }
    const std::string path =
        testing::TempDir() + "kivo_exit_output_" + std::to_string(::getpid()) + ".txt";
    ::setenv("KIVO_EXIT_OUTPUT", path.c_str(), 1);
    return path;
}

TEST(ConsoleLoggerDeathTest, ExitWritesEveryQueuedLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = exit_output_path();
    EXPECT_EXIT(
        {
            std::fflush(stdout);  // what gtest printed so far is not ours
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ::dup2(fd, STDOUT_FILENO);
            // Registered before the worker exists, so it runs after the worker has been joined.
            std::atexit(log_after_worker_ended);
            for (int i = 0; i < kExitLines; ++i) {
                kivo::libcommon::info("line {}", i);
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    const std::string text = read_file(path);
    ::unlink(path.c_str());
    std::string expected;
    for (int i = 0; i < kExitLines; ++i) {
        expected += fmt::format("[I] line {}\n", i);
    }
    expected += "[E] from an exit handler\n";
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_TRUE(text == expected) << "the output differs from the lines logged before exit";
}

}  // namespace
