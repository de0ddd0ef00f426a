// The start-up order over stand-in parts.
#include <sbs1tcp/daemon/startup.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <libcommon/stop_signal.h>
#include <sbs1tcp/daemon/daemon.h>
#include <sbs1tcp/daemon/process_control.h>
#include <sbs1tcp/settings/receiver_globals.h>
#include <test_support/scratch_dir.h>

#include "support/clock_test_fakes.h"

namespace {

using namespace std::chrono_literals;
using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

// Parts that start nothing; those that must not run after a stop say so when they do.
class StandInParts final : public kivo::decoder::DaemonParts {
public:
    int run_wizard(bool, bool) override { return 0; }
    int configure_receiver(kivo::sbs1tcp::AppConfig& app, kivo::sbs1tcp::ReadingContext&,
                           kivo::sbs1tcp::MLATContext&) override {
        // The feed is switched on in the configuration itself, so the later check that start_feed
        // stayed silent does not rest on a disabled feed.
        app.feed_enabled = true;
        return 0;
    }
    void select_debug_output() override {}
    void make_feed_objects(std::uint32_t) override {}
    void make_tarsk_controller(const std::shared_ptr<kivo::decoder::Config>&) override {}
    void start_processing(const kivo::sbs1tcp::AppConfig&) override {}
    void start_reader(const kivo::sbs1tcp::ReadingContext&) override {}
    void start_local_servers_and_mlat(kivo::sbs1tcp::MLATContext&) override {}
    // Every try fails; the first asks for the stop, as a SIGTERM would.
    bool synchronise_clock_at_start() override {
        // The stop is raised from inside the synchronisation attempt, so it is already pending
        // when the wait after the failed try begins. ProcessStopWait watches the process-wide stop
        // that global_terminate sets. TestClock makes a second last 1 ms, so even an uninterrupted
        // wait of 6 seconds would be short.
        ScriptedClock clock({0});
        clock.on_sync = [] { kivo::decoder::global_terminate(); };
        kivo::decoder::ProcessStopWait wait;
        return kivo::decoder::synchronise_clock_at_start(clock, wait, {}, TestClock(1ms));
    }
    void start_feed() override { said("start_feed"); }
    void start_raw_server() override { said("start_raw_server"); }
    void run_main_loop() override { said("run_main_loop"); }

    void stop_multiplexer() override {}
    void stop_reader_and_mlat() override {}
    void stop_processing_and_feed() override {}
    void stop_basestation_server() override {}
    void stop_web_server() override {}
    void stop_raw_server() override {}
    void close_output_files() override {}

private:
    // The prefix is what the parent process searches for: one such line in the child's output
    // fails the test.
    static void said(const char* what) { std::printf("[stand-in] %s\n", what); }
};

// init_sbs1tcp has to end the child itself with exit code 0; if it returned, EXPECT_EXIT would
// fail whatever had been printed.
TEST(StartupTest, AStopDuringTheClockTriesEndsStartUpThere) {
    // In this style the child runs the test binary afresh and enters this test from its beginning,
    // so the lines before EXPECT_EXIT run in both processes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScratchDir dir;
    std::vector<std::string> arguments = {"kivofeed", "--config-file=" + dir.file("none.ini"),
                                          "--monitor-file=" + dir.file("status.txt"),
                                          "--kivokey=ABCDEFGHIJKLMNOP"};
    // The pointers lead into the strings of arguments, so that vector must not grow or change once
    // this one is being filled.
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    // The closing null follows the argv convention and is not counted: four arguments are passed,
    // with five pointers in the array.
    argv.push_back(nullptr);
    // In a child process: the stop is the whole process's, and the stop ends the process.
    EXPECT_EXIT(
        {
            ::dup2(STDERR_FILENO, STDOUT_FILENO);  // what it prints, for the matcher
            StandInParts parts;
            kivo::decoder::init_sbs1tcp(static_cast<int>(arguments.size()), argv.data(), parts);
        },
        testing::ExitedWithCode(0),
        AllOf(HasSubstr("[main][w]Failed to synchronize time, waiting 6 seconds\n"),
              HasSubstr("[main][i]Terminating worker threads\n"),
              HasSubstr("[main][i]Terminated successfully\n"), Not(HasSubstr("[stand-in]")),
              Not(HasSubstr("[main][i]Started"))));
}

// The MLAT thread's start is announced, then start-up pauses for one second, unless a stop
// cuts the pause short.
TEST(StartupTest, MlatStartIsAnnouncedAndItsPauseEndsOnAStop) {
    struct Case {
        bool stopped;
        // Real time that the test clock takes for one second. An hour makes a pause that ignores
        // the stop unmistakable.
        std::chrono::milliseconds second;
    } const cases[] = {{false, 20ms}, {true, std::chrono::hours(1)}};
    for (const auto& c : cases) {
        // The receiver globals outlive a pass of the loop, so each case starts from reset values
        // before MLAT is switched on.
        kivo::decoder::ResetReceiverGlobalsForTest();
        kivo::decoder::SetStartMlatForTest(true);
        kivo::libcommon::StopSignal stop;
        if (c.stopped) {
            // Requested before the start, so the pause meets a stop that is already set.
            stop.request();
        }
        const TestClock clock(c.second);
        kivo::decoder::Daemon parts(&stop, clock);
        kivo::sbs1tcp::MLATContext mlat;
        testing::internal::CaptureStdout();
        const auto begin = std::chrono::steady_clock::now();
        parts.start_local_servers_and_mlat(mlat);
        const auto took = std::chrono::steady_clock::now() - begin;
        // For the case without a stop this is the first request, and it comes after the time was
        // taken, so it cannot shorten the measured pause.
        stop.request();
        parts.stop_reader_and_mlat();
        // Capture ends only after the parts have stopped, so output printed while stopping is
        // caught too.
        EXPECT_THAT(testing::internal::GetCapturedStdout(),
                    HasSubstr("[main][i]MLAT data feed started\n"));
        if (c.stopped) {
            // The bound is loose for slow machines, yet far below the hour that an uncut pause
            // would last.
            EXPECT_LT(took, 60s) << "the stop ends the pause of an hour";
        } else {
            EXPECT_GE(took, 20ms) << "one second of 20 ms";
        }
    }
    kivo::decoder::ResetReceiverGlobalsForTest();
}

}  // namespace
