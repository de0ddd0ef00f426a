// Child processes: output and status, arguments, directory, inherited descriptors and signals.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <libcommon/stop_signal.h>
#include <libcommon/util_process.h>

#include <test_support/eventually.h>
#include <test_support/process_state.h>
#include <test_support/scratch_dir.h>

namespace {

using namespace std::chrono_literals;
using test_support::is_running;

std::string run(const std::string& cmd, const std::vector<std::string>& args, int& exit_code,
                bool direct) {
    return util::pexec2(cmd, args, exit_code, direct);
}

TEST(ProcessTest, OutputAndExitStatus) {
    struct Case {
        const char* cmd;
        std::vector<std::string> args;
        bool direct;
        const char* output;
        int exit_code;
    };
    const Case cases[] = {
        // Output and error both reach the pipe; trailing line ends are removed.
        {"printf 'abc\\n\\n'; exit 3", {}, false, "abc", 3},
        {"echo out; echo err >&2", {}, false, "out\nerr", 0},
        {"kill -9 $$", {}, false, "", -1},                // ended by a signal
        {"printf", {"%s-%s", "a", "b"}, true, "a-b", 0},  // found on PATH
        {"/nonexistent/program", {}, true, "exec: No such file or directory", 255},
    };
    for (const Case& row : cases) {
        int exit_code = -2;
        EXPECT_EQ(run(row.cmd, row.args, exit_code, row.direct), row.output) << row.cmd;
        EXPECT_EQ(exit_code, row.exit_code) << row.cmd;
    }
}

TEST(ProcessTest, ArgumentsReachTheChildUnchanged) {
    ScratchDir dir;
    const std::string marker = dir.file("touched");
    const std::vector<std::string> args = {
        "[%s]\n", "$(touch " + marker + ")", "a;b", "'q'\"", "*", "", "x y", "`id`", "|&<>"};
    int exit_code = -2;
    const std::string output = util::pexec2("/usr/bin/printf", args, exit_code, true);
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(output, "[$(touch " + marker + ")]\n[a;b]\n['q'\"]\n[*]\n[]\n[x y]\n[`id`]\n[|&<>]");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessTest, ShellFormRefusesArguments) {
    int fd = -1;
    const std::vector<std::string> args = {"x"};
    EXPECT_EQ(util::popen2("echo", args, &fd, std::nullopt, false), -1);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child was started
    int exit_code = 0;
    EXPECT_EQ(util::pexec2("echo", args, exit_code, false), "");
    EXPECT_EQ(exit_code, -1);
}

TEST(ProcessTest, DirectoryOfTheChild) {
    ScratchDir dir;
    int fd = -1;
    const int pid = util::popen2("/bin/pwd", {}, &fd, dir.path().string(), true);
    ASSERT_GT(pid, 0);
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    EXPECT_EQ(util::pclose2(pid), 0);
    EXPECT_EQ(std::string(buffer, got > 0 ? got : 0),
              std::filesystem::canonical(dir.path()).string() + "\n");

    // A directory that cannot be entered: status 255 and nothing written.
    const int failed = util::popen2("/bin/pwd", {}, &fd, std::string("/nonexistent/dir"), true);
    ASSERT_GT(failed, 0);
    EXPECT_EQ(::read(fd, buffer, sizeof buffer), 0);
    ::close(fd);
    EXPECT_EQ(util::pclose2(failed), 255);
}

// The child's own descriptors, listed by the shell without opening anything itself.
constexpr const char* kListDescriptors =
    "for f in /proc/self/fd/*; do [ -e \"$f\" ] && printf '%s ' \"${f##*/}\"; done; echo";

TEST(ProcessTest, ChildInheritsOnlyTheStandardDescriptors) {
    // A descriptor opened without close-on-exec, and the pipe of another running child.
    const int plain = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(plain, 3);
    int other_fd = -1;
    const int other =
        util::popen2("/bin/sleep", std::vector<std::string>{"5"}, &other_fd, std::nullopt, true);
    ASSERT_GT(other, 0);

    int exit_code = -2;
    const std::string listed =
        util::pexec2("/bin/sh", std::vector<std::string>{"-c", kListDescriptors}, exit_code, true);
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(listed, "0 1 2");

    ::kill(other, SIGKILL);
    EXPECT_EQ(util::pclose2(other), -1);
    ::close(other_fd);
    ::close(plain);
}

// As the daemon runs: SIGPIPE ignored, a handler of its own, a signal blocked in the thread that
// starts the child. The child starts with none of it.
TEST(ProcessTest, ChildStartsWithDefaultSignalsAndNoneBlocked) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction handle {};
    handle.sa_handler = [](int) {};
    struct sigaction old_pipe {};
    struct sigaction old_hup {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    ASSERT_EQ(::sigaction(SIGHUP, &handle, &old_hup), 0);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigset_t old_mask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);

    int exit_code = -2;
    const std::string status = util::pexec2(
        "/bin/grep", std::vector<std::string>{"-E", "^Sig(Blk|Ign):", "/proc/self/status"},
        exit_code, true);

    sigset_t now;
    ::pthread_sigmask(SIG_SETMASK, &old_mask, &now);
    EXPECT_EQ(sigismember(&now, SIGUSR1), 1) << "the caller's own mask is left as it was";
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
    EXPECT_EQ(exit_code, 0);
    // Signals 32 and 33 belong to the C library, which refuses to change them; they come as
    // the test runner had them.
    std::uint64_t blocked = ~0ULL;
    std::uint64_t ignored = ~0ULL;
    ASSERT_EQ(
        std::sscanf(status.c_str(), "SigBlk: %" SCNx64 " SigIgn: %" SCNx64, &blocked, &ignored), 2)
        << status;
    std::uint64_t reserved = 0;
    for (int sig = 32; sig < SIGRTMIN; ++sig) {
        reserved |= 1ULL << (sig - 1);
    }
    EXPECT_EQ(blocked & ~reserved, 0u) << status;
    EXPECT_EQ(ignored & ~reserved, 0u) << status;
}

TEST(ProcessTest, ParallelChildrenDoNotHoldEachOthersPipes) {
    // While one thread keeps starting long-lived children, short commands on another thread
    // must still see the end of their output at once. A pipe end leaked into a sleeper would
    // hold the command's read until that sleeper ends, 30 s later; on a loaded machine a
    // command takes a few seconds at most.
    std::atomic<bool> stop{false};
    std::vector<int> sleepers;
    std::thread starter([&] {
        // Bounded, so a slow run does not fill the machine with sleepers.
        while (!stop && sleepers.size() < 1000) {
            int fd = -1;
            const int pid =
                util::popen2("/bin/sleep", std::vector<std::string>{"30"}, &fd, std::nullopt, true);
            if (pid > 0) {
                sleepers.push_back(pid);
                ::close(fd);
            }
            std::this_thread::sleep_for(2ms);
        }
    });
    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < 20; ++i) {
        int exit_code = -2;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(util::pexec2("/bin/echo", std::vector<std::string>{"x"}, exit_code, true), "x");
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        EXPECT_EQ(exit_code, 0);
    }
    stop = true;
    starter.join();
    for (const int pid : sleepers) {
        ::kill(pid, SIGKILL);
        util::pclose2(pid);
    }
    EXPECT_LT(slowest, 10s);
}

// How a bounded run of a script is to end.
enum class Ending {
    by_itself,      // the script's own end, or its output passing the cap
    at_limit,       // the limit of the row, counted from the fork
    stopped_first,  // a stop requested before the run
    stopped_later,  // a stop the test requests once the script has touched "$1"
};

struct BoundedRun {
    std::string output;
    int exit_code = -2;
    std::chrono::steady_clock::duration took{};
};

// Runs `script` under /bin/sh with "$1" a file it touches to show it ran and "$2" a file for the
// ids of what it leaves running. A run that has not ended by a generous deadline is stopped, so
// a fault fails the test instead of holding it.
BoundedRun run_bounded(const std::string& script, Ending ending, std::chrono::milliseconds limit,
                       std::size_t cap, const ScratchDir& dir) {
    const std::string ran = dir.file("ran");
    std::filesystem::remove(ran);
    const std::vector<std::string> args = {"-c", script, "sh", ran, dir.file("pids")};
    kivo::libcommon::StopSignal stop;
    if (ending == Ending::stopped_first) {
        stop.request();
    }
    const auto begun = std::chrono::steady_clock::now();
    auto run = std::async(std::launch::async, [&] {
        BoundedRun result;
        result.output = util::pexec2_bounded("/bin/sh", args, result.exit_code,
                                             {.limit = limit, .stop = &stop, .output_cap = cap});
        result.took = std::chrono::steady_clock::now() - begun;
        return result;
    });
    if (ending == Ending::stopped_later) {
        EXPECT_TRUE(test_support::eventually([&] { return std::filesystem::exists(ran); }, 30s))
            << script;
        stop.request();
    }
    EXPECT_EQ(run.wait_for(30s), std::future_status::ready) << script;
    stop.request();
    return run.get();
}

// A bounded run ends by itself as pexec2 does; otherwise at its limit, its stop or its output's
// cap, whatever holds the output or the child, with exit code -1 and what was written before.
TEST(ProcessTest, BoundedRunEndsAtItsLimitOrItsStop) {
    ScratchDir dir;
    constexpr std::size_t kCap = 4096;
    std::string past_the_cap;
    while (past_the_cap.size() < kCap) {
        past_the_cap += "0123456789\n";
    }
    past_the_cap.resize(kCap);  // ends in "0123": nothing for the trim
    struct Case {
        const char* script;
        Ending ending;
        std::chrono::milliseconds limit;
        std::string output;
        int exit_code;
    };
    const Case cases[] = {
        {"echo done; exit 3", Ending::by_itself, 1h, "done", 3},
        {"echo started; touch \"$1\"; exec sleep 1000", Ending::stopped_later, 1h, "started", -1},
        // Its output closed, the child runs on.
        {"echo started; exec >/dev/null 2>&1; touch \"$1\"; exec sleep 1000", Ending::stopped_later,
         1h, "started", -1},
        // The child ends at once; what it started holds the output.
        {"sleep 1000 & echo started; touch \"$1\"", Ending::stopped_later, 1h, "started", -1},
        {"exec sleep 1000", Ending::at_limit, 200ms, "", -1},
        {"sleep 1000 & exit 0", Ending::at_limit, 200ms, "", -1},
        {"exec sleep 1000", Ending::stopped_first, 1h, "", -1},
        // Output past the cap: its first bytes are kept, the child killed there.
        {"yes 0123456789 | head -c 1000000", Ending::by_itself, 1h, past_the_cap, -1},
        // Output of the cap's size exactly is all of it.
        {"head -c 4096 /dev/zero | tr '\\0' x", Ending::by_itself, 1h, std::string(kCap, 'x'), 0},
    };
    for (const Case& row : cases) {
        const BoundedRun run = run_bounded(row.script, row.ending, row.limit, kCap, dir);
        if (row.ending != Ending::at_limit && row.ending != Ending::stopped_first) {
            // Its size and its head, since a fault may give a large output.
            EXPECT_EQ(run.output.size(), row.output.size()) << row.script;
            EXPECT_EQ(run.output.substr(0, kCap), row.output) << row.script;
        }
        EXPECT_EQ(run.exit_code, row.exit_code) << row.script;
        if (row.ending == Ending::at_limit) {
            EXPECT_GE(run.took, row.limit) << row.script;
        }
    }
}

// A child that has moved itself into another group of its session is killed by itself at the
// limit and at the stop: the run ends long before the child's own 20 s, and the child with it.
TEST(ProcessTest, BoundedRunEndsAChildThatLeftItsGroup) {
    ScratchDir dir;
    // Into the group of its parent, the test: a kill of that group would end the test too. Its
    // id goes to "$2", then "$1" is touched.
    const std::string leaver =
        "exec perl -e 'setpgrp(0, getpgrp(getppid())); open(my $f, \">\", $ARGV[1]);"
        " print $f \"$$\\n\"; close($f); open($f, \">\", $ARGV[0]); close($f); sleep 20'"
        " \"$1\" \"$2\"";
    struct Case {
        Ending ending;
        std::chrono::milliseconds limit;
    };
    const Case cases[] = {
        {Ending::stopped_later, 1h},
        // Long enough for the child to have left its group first on a busy machine.
        {Ending::at_limit, 2s},
    };
    for (const Case& row : cases) {
        std::filesystem::remove(dir.file("pids"));
        const BoundedRun run = run_bounded(leaver, row.ending, row.limit, 1024, dir);
        EXPECT_EQ(run.exit_code, -1);
        EXPECT_LT(run.took, 10s) << "limit " << row.limit.count() << " ms";
        // At the limit the child may not have left yet on a busy machine; then it was killed
        // with its group.
        std::ifstream in(dir.file("pids"));
        pid_t child = 0;
        if (in >> child) {
            EXPECT_FALSE(is_running(child)) << "limit " << row.limit.count() << " ms";
        } else {
            EXPECT_EQ(row.ending, Ending::at_limit);
        }
    }
}

// What a program leaves in its group is gone once its run has ended, also when the program
// ended well; the program's own status stands.
TEST(ProcessTest, BoundedRunEndsWhatItsProgramLeftInItsGroup) {
    ScratchDir dir;
    const BoundedRun run = run_bounded("sleep 1000 >/dev/null 2>&1 & echo $! > \"$2\"; exit 4",
                                       Ending::by_itself, 1h, 1024, dir);
    EXPECT_EQ(run.exit_code, 4);
    EXPECT_EQ(run.output, "");
    std::ifstream in(dir.file("pids"));
    pid_t left = 0;
    ASSERT_TRUE(in >> left);
    EXPECT_TRUE(test_support::eventually([&] { return !is_running(left); }, 30s)) << left;
    if (is_running(left)) {
        ::kill(left, SIGKILL);
    }
}

}  // namespace
