// The routes that run programs, with real stand-ins: one at a time, killed with what they started
// at their bound, at the stop and at their output's cap, while the other handler keeps answering.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <libcommon/monitor.h>
#include <test_support/eventually.h>
#include <test_support/process_state.h>
#include <test_support/scratch_dir.h>

#include "web/web_server_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::eventually;
using test_support::is_running;
using web_test::get;
using web_test::kSameOrigin;
using web_test::Reply;
using web_test::WebServerDependencies;
using web_test::WebServerOptions;

// Stand-ins for every route's program. Each writes the ids of the processes it leaves running to
// PIDS (through a rename, so the file is never seen half written) after its output, so the file
// shows that it ran.
// Writes something, then never ends.
constexpr const char* kNeverEnding =
    "echo partial\necho $$ > PIDS.tmp && mv PIDS.tmp PIDS\nexec sleep 1000000\n";
// Ends at once, leaving a child that holds the output open.
constexpr const char* kForking =
    "sleep 1000000 &\necho partial\necho $! > PIDS.tmp && mv PIDS.tmp PIDS\nexit 0\n";
// Moves itself into the group of its parent, the daemon, and sleeps 20 s there.
constexpr const char* kLeavingItsGroup =
    "exec perl -e 'setpgrp(0, getpgrp(getppid())); open(my $f, \">\", \"PIDS.tmp\"); "
    "print $f \"$$\\n\"; close($f); rename(\"PIDS.tmp\", \"PIDS\"); sleep 20'\n";
// Prints 1 MB, far past the cap the tests give.
constexpr const char* kPastTheCap =
    "echo $$ > PIDS.tmp && mv PIDS.tmp PIDS\nyes 0123456789 | head -c 1000000\n";
// Ends well, leaving work in its group with its output closed.
constexpr const char* kLeavingAGrandchild =
    "sleep 1000000 >/dev/null 2>&1 &\necho $! > PIDS.tmp && mv PIDS.tmp PIDS\nexit 0\n";
// The run of the slow journal, and how long a request may wait beside it: a handler held by it
// would make a request wait for the run's end.
constexpr auto kSleeperRun = 20s;
constexpr auto kBesideTheSleeper = kSleeperRun / 2;
// A slow journal, running kSleeperRun.
constexpr const char* kSleeper = "echo $$ > PIDS.tmp && mv PIDS.tmp PIDS\nsleep 20\necho slept\n";
// The output cap the tests give.
constexpr std::size_t kOutputCap = 4096;

const std::string kWifiSave = "/wifi.bin?ap_name=Home&passwd=secret12";

std::pair<Reply, Clock::duration> timed_get(std::uint16_t port, const std::string& target,
                                            const std::string& extra = "") {
    const auto begun = Clock::now();
    Reply reply = get(port, target, extra);
    return {std::move(reply), Clock::now() - begun};
}

std::string milliseconds(Clock::duration time) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(time).count()) +
           " ms";
}

class WebProgramsTest : public web_test::WebServerTest {
protected:
    // A server whose every route runs the stand-in `body`, killed after `limit`.
    void start_with(std::string body, std::chrono::milliseconds limit,
                    std::vector<std::string> arguments = {}) {
        for (auto at = body.find("PIDS"); at != std::string::npos;
             at = body.find("PIDS", at + pids().size())) {
            body.replace(at, 4, pids());
        }
        const std::string written = program() + ".tmp";
        write_file(written, "#!/bin/sh\n" + body);
        ASSERT_EQ(::chmod(written.c_str(), 0755), 0);
        std::filesystem::rename(written, program());
        std::filesystem::remove(pids());
        m_prepare = [this, limit](WebServerDependencies& dependencies, WebServerOptions& options) {
            dependencies.commands = nullptr;  // the system's runner, starting real processes
            for (std::string* path : {&options.journalctl_path, &options.wifi_scan_script,
                                      &options.wifi_commit_script, &options.diagnostics_script}) {
                *path = program();
            }
            options.program_limit = limit;
            options.program_output_cap = kOutputCap;
            dependencies.programs_stop = &m_programs_stop;
        };
        m_programs_stop.reset();
        Monitor::instance().impl.set("wifi_allowed", "1");
        start(std::move(arguments));
    }
    std::string program() const { return m_dir.file("program"); }
    std::string pids() const { return m_dir.file("pids"); }
    // The processes the stand-in left running, once it has written them; empty when it did not.
    std::vector<pid_t> started_pids() const {
        if (!eventually([&] { return std::filesystem::exists(pids()); }, 10s)) {
            return {};
        }
        return written_pids();
    }
    // What the stand-in has written of them so far.
    std::vector<pid_t> written_pids() const {
        std::vector<pid_t> found;
        std::ifstream in(pids());
        for (pid_t pid = 0; in >> pid;) {
            found.push_back(pid);
        }
        return found;
    }
    void expect_ended(const std::vector<pid_t>& started, const std::string& why) const {
        for (const pid_t pid : started) {
            EXPECT_TRUE(eventually([&] { return !is_running(pid); }, 10s)) << why << " " << pid;
        }
    }
    // The stop of the running server: the process's request (as SIGTERM makes it) or the
    // server's own.
    Clock::duration timed_stop(bool process_request) {
        const auto begun = Clock::now();
        if (process_request) {
            m_stop.request();
        }
        m_server->stop();
        return Clock::now() - begun;
    }
    void TearDown() override {
        WebServerTest::TearDown();
        m_server.reset();  // its stop follows m_programs_stop, which goes first
    }
    // Ends the routes' programs as their bound does; the next server made clears it.
    kivo::libcommon::StopSignal m_programs_stop{&m_stop};
};

// At the bound, at the stop and at the output's cap each route answers as for its program's
// failure, with every process it started gone, also one that kept the output open after the
// program itself had ended, and the program itself where it left its group. Where the program
// ends well, what it left in its group is gone too.
TEST_F(WebProgramsTest, ProgramsAreKilledAtTheirBound) {
    constexpr auto kLimit = 300ms;
    constexpr auto kLeaverLimit = 2s;  // for it to have left its group first on a busy machine
    std::string capped;
    while (capped.size() < kOutputCap) {
        capped += "0123456789\n";
    }
    capped.resize(kOutputCap);  // ends in "0123": nothing for the route's trim
    enum class Ending {
        itself,  // the program's own end or the cap
        bound,   // the route's bound, counted from the fork: the stand-in may not have run
        stop,    // the programs' stop, once the stand-in has shown it ran
    };
    struct Case {
        std::string target;
        std::string extra;
        const char* program;
        Ending ending;
        std::chrono::milliseconds limit;
        const char* status;
        std::string body;
    };
    const Case cases[] = {
        {"/logs.bin", "", kNeverEnding, Ending::bound, kLimit, "HTTP/1.1 500 Internal Server Error",
         "Oops :/"},
        {"/logs.bin", "", kNeverEnding, Ending::stop, 30s, "HTTP/1.1 500 Internal Server Error",
         "Oops :/"},
        {"/logs-uat-kivo.bin", "", kForking, Ending::stop, 30s,
         "HTTP/1.1 500 Internal Server Error", "Oops :/"},
        // What the scan wrote before it was killed.
        {"/access_points.json", "", kNeverEnding, Ending::stop, 30s, "HTTP/1.1 200 OK", "partial"},
        {kWifiSave, kSameOrigin, kNeverEnding, Ending::stop, 30s, "HTTP/1.1 302 Found", ""},
        // A dump that did not end well: its output as text.
        {"/diagnostics_dump.tgz", kSameOrigin, kForking, Ending::stop, 30s, "HTTP/1.1 200 OK",
         "partial"},
        // Ended long before its own 20 s.
        {"/logs.bin", "", kLeavingItsGroup, Ending::stop, 30s, "HTTP/1.1 500 Internal Server Error",
         "Oops :/"},
        {"/logs.bin", "", kLeavingItsGroup, Ending::bound, kLeaverLimit,
         "HTTP/1.1 500 Internal Server Error", "Oops :/"},
        {"/logs.bin", "", kPastTheCap, Ending::itself, 30s, "HTTP/1.1 500 Internal Server Error",
         "Oops :/"},
        // The dump's first bytes as text.
        {"/diagnostics_dump.tgz", kSameOrigin, kPastTheCap, Ending::itself, 30s, "HTTP/1.1 200 OK",
         capped},
        {"/logs.bin", "", kLeavingAGrandchild, Ending::itself, 30s, "HTTP/1.1 200 OK", ""},
        // The Wi-Fi commit's background work ends with its run.
        {kWifiSave, kSameOrigin, kLeavingAGrandchild, Ending::itself, 30s, "HTTP/1.1 302 Found",
         ""},
    };
    for (const auto& c : cases) {
        const std::string row = c.target + " " + c.program;
        ASSERT_NO_FATAL_FAILURE(start_with(c.program, c.limit));
        std::vector<pid_t> started;
        Reply reply;
        Clock::duration took{};
        {
            std::jthread client(
                [&] { std::tie(reply, took) = timed_get(port(), c.target, c.extra); });
            if (c.ending == Ending::stop) {
                started = started_pids();
                EXPECT_FALSE(started.empty()) << row;
                m_programs_stop.request();
            }
        }
        EXPECT_EQ(reply.status_line, c.status) << row;
        EXPECT_EQ(reply.body.size(), c.body.size()) << row;
        EXPECT_EQ(reply.body.substr(0, kOutputCap), c.body) << row;
        if (c.ending == Ending::bound) {
            EXPECT_GE(took, c.limit) << row;
        }
        if (c.program == kLeavingItsGroup) {
            EXPECT_LT(took, 10s) << row << ": " << milliseconds(took);
        }
        if (c.ending != Ending::stop) {
            // The run has ended: what it wrote is there, or it never ran.
            started = written_pids();
            EXPECT_TRUE(c.ending == Ending::bound || !started.empty()) << row;
        }
        expect_ended(started, row);
    }
}

// A failed dump whose output the cap cuts inside the key ends in as many characters of the
// key's masked form as the cap kept of the key.
TEST_F(WebProgramsTest, DumpCutInsideTheKeyShowsNoneOfIt) {
    const std::string kKey = "ABCDEFGHIJKLMNOP";  // the fixture's configuration
    struct Case {
        std::size_t kept;
        std::string end;
    };
    const Case cases[] = {
        {4, "AB**"},              // the fewest characters that are masked
        {15, "AB*************"},  // all but the key's last
    };
    for (const auto& c : cases) {
        const std::size_t before = kOutputCap - c.kept;
        ASSERT_NO_FATAL_FAILURE(start_with("head -c " + std::to_string(before) +
                                               " /dev/zero | tr '\\000' x\nprintf " + kKey +
                                               "\nexit 1\n",
                                           30s));
        const Reply reply = get(port(), "/diagnostics_dump.tgz", kSameOrigin);
        EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK") << c.kept;
        EXPECT_EQ(reply.body.size(), kOutputCap) << c.kept;
        EXPECT_EQ(reply.body.substr(before), c.end) << c.kept;
    }
}

// While one route's program runs every such route is answered 503 at once, a Wi-Fi save so
// turned away writes nothing, and a stop ends the running program at once: the server stops
// long before the program's bound, which a stop that waited for it would reach.
TEST_F(WebProgramsTest, OneProgramAtATimeAndTheStopEndsIt) {
    const std::pair<std::string, std::string> kProgramRoutes[] = {
        {"/logs.bin", ""},         {"/logs-uat-kivo.bin", ""},
        {"/logs-uat-tcp.bin", ""}, {"/access_points.json", ""},
        {kWifiSave, kSameOrigin},  {"/diagnostics_dump.tgz", kSameOrigin},
    };
    struct Case {
        bool process_request;
        const char* why;
    };
    const Case cases[] = {
        {true, "the process's stop request"},
        {false, "the server's own stop"},
    };
    constexpr auto kBound = 30s;
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(start_with(kNeverEnding, kBound));
        Reply running;
        std::jthread logs([&] { running = get(port(), "/logs.bin"); });
        const auto started = started_pids();
        ASSERT_FALSE(started.empty()) << c.why;
        for (const auto& [target, extra] : kProgramRoutes) {
            const Reply busy = get(port(), target, extra);
            EXPECT_EQ(busy.status_line, "HTTP/1.1 503 Service Unavailable") << target;
            EXPECT_NE(busy.headers.find("Retry-After: 1\r\n"), std::string::npos) << target;
            EXPECT_EQ(busy.body, "Busy\n") << target;
        }
        EXPECT_FALSE(std::filesystem::exists(m_dir.file("wpa_supplicant.conf")));

        const auto stopped = timed_stop(c.process_request);
        EXPECT_LT(stopped, kBound / 2) << c.why << ": " << milliseconds(stopped);
        logs.join();
        expect_ended(started, c.why);
        m_stop.reset();
    }
}

// Clients asking for the log over and over take one handler at most: small answers and a
// streamed file come long before the slow journal's run ends, which they would wait for were
// both handlers held.
TEST_F(WebProgramsTest, LogLoopsLeaveAHandlerForEveryoneElse) {
    constexpr int kLoops = 8;
    constexpr std::size_t kStreamedBytes = 4 * 1024 * 1024;  // above what is cached: read in pieces
    std::filesystem::create_directories(m_dir.path() / "www");
    write_file(m_dir.file("www/big.bin"), std::string(kStreamedBytes, 'x'));
    ASSERT_NO_FATAL_FAILURE(start_with(kSleeper, 30s, {"--httpd-home=" + m_dir.file("www")}));

    constexpr int kSmallGets = 10;
    Clock::duration longest_control{};
    for (int i = 0; i < kSmallGets; ++i) {
        const auto [reply, took] = timed_get(port(), "/monitor.json");
        ASSERT_EQ(reply.status_line, "HTTP/1.1 200 OK");
        longest_control = std::max(longest_control, took);
    }
    const auto [control_file, streamed_control] = timed_get(port(), "/big.bin");
    ASSERT_EQ(control_file.body.size(), kStreamedBytes);

    std::atomic<bool> done{false};
    std::atomic<int> busy{0};
    std::vector<std::jthread> loops;
    for (int i = 0; i < kLoops; ++i) {
        loops.emplace_back([&] {
            while (!done.load()) {
                busy += get(port(), "/logs.bin").status_line.find(" 503 ") != std::string::npos;
            }
        });
    }
    // No assertion from here on: the loops end only once `done` is set.
    EXPECT_FALSE(started_pids().empty());
    for (int i = 0; i < kSmallGets; ++i) {
        const auto [reply, took] = timed_get(port(), "/monitor.json");
        EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
        EXPECT_LT(took, kBesideTheSleeper)
            << milliseconds(took) << ", longest control " << milliseconds(longest_control);
    }
    const auto [file, streamed] = timed_get(port(), "/big.bin");
    EXPECT_EQ(file.body.size(), kStreamedBytes);
    EXPECT_LT(streamed, kBesideTheSleeper)
        << milliseconds(streamed) << ", control " << milliseconds(streamed_control);
    EXPECT_GT(busy.load(), 0);
    done = true;
    m_server->stop();  // ends the program that runs, so the loops end at once
}

}  // namespace
