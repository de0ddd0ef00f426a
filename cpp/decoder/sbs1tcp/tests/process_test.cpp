// Starts the kivofeed binary and checks what a service manager sees: output, exit statuses,
// the PID file, the stop on signals and the restart.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../../libcommon/tests/scratch_dir.h"

// POSIX leaves this declaration to the program, and the Daemon constructor copies the child's
// environment from it.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// Sixteen letters that pass the key check, so the validation cases using it get as far as the
// receiver.
constexpr const char* kKey = "ABCDEFGHIJKLMNOP";

// One run of the binary with its output in files; killed when a test leaves it running.
class Daemon {
public:
    // The output files are opened by path in dir and read again later, so the ScratchDir must
    // outlive the Daemon; the tests declare it first for that reason.
    Daemon(const ScratchDir& dir, std::vector<std::string> arguments,
           std::vector<std::string> environment = {})
        : m_out(dir.file("stdout")), m_err(dir.file("stderr")) {
        m_arguments.push_back(KIVOFEED_BINARY);
        for (auto& argument : arguments) {
            m_arguments.push_back(std::move(argument));
        }
        // The pointers lead into the strings of m_arguments, so they are taken only after the last
        // push_back. A later reallocation would move the strings and leave argv dangling.
        std::vector<char*> argv;
        for (auto& argument : m_arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        // The child gets the test's own environment with the extra entries after it. They are
        // appended, not merged, so a name that is already set would appear twice.
        for (char** e = environ; *e != nullptr; ++e) {
            m_environment.emplace_back(*e);
        }
        for (auto& e : environment) {
            m_environment.push_back(std::move(e));
        }
        std::vector<char*> envp;
        for (auto& e : m_environment) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        // These actions run in the child before the binary starts. Standard input reads as empty
        // at once, and the two output files are created or emptied, so each run starts with no old
        // text.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_err.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn returns the error number itself instead of setting errno, so 0 means
        // success. A constructor cannot use ASSERT, hence the EXPECT below.
        const int result =
            ::posix_spawn(&m_pid, KIVOFEED_BINARY, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(result, 0);
    }
    ~Daemon() {
        // Once the child has been reaped, its number may belong to another process, so no signal
        // may be sent then. The check for a positive number matters too: kill with -1 would reach
        // every process the user may signal.
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    // A copy would kill and reap the same child a second time.
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    pid_t pid() const { return m_pid; }
    std::string out() const { return read_file(m_out); }
    std::string err() const { return read_file(m_err); }

    // True once the text has appeared count times on standard output (at most 5 s).
    bool wait_for_output(const std::string& text, int count = 1) const {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            // The whole file is read again on each pass, so a text written in several pieces is
            // still found once it is complete.
            const std::string all = out();
            int seen = 0;
            // The search goes on one character after the start of the last match, so overlapping
            // matches count: "aa" is seen twice in "aaa".
            for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
                ++seen;
            }
            if (seen >= count) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // The wait status once the process has ended (at most 5 s), -1 when it still runs.
    int wait_status() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // With WNOHANG the call returns 0 while the child runs and its pid once it has ended.
            // That success also reaps the child, so a second call would find nothing, wait out the
            // 5 s and return -1. Use either wait_status or exit_code, once per run.
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_reaped = true;
                return status;
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }

    // The exit status, or -1 when it did not exit normally in time.
    int exit_code() {
        const int status = wait_status();
        // The -1 of a timeout is not a wait status and is ruled out before the macros decode it.
        // Death by a signal gives -1 as well, so tests that expect one call wait_status instead.
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    std::string m_out;
    std::string m_err;
    std::vector<std::string> m_arguments;
    std::vector<std::string> m_environment;
    pid_t m_pid = -1;
    bool m_reaped = false;
};

// The arguments of a run that needs neither a receiver nor a network, writing only into dir.
std::vector<std::string> offline_run(const ScratchDir& dir, std::vector<std::string> more = {}) {
    // The configuration file is only named here, not written. Extra arguments go last, after the
    // fixed ones.
    std::vector<std::string> arguments = {
        "--config-file=" + dir.file("kivofeed.ini"), "--offline=yes",
        "--monitor-file=" + dir.file("status.txt"), "--write-pid=" + dir.file("kivofeed.pid")};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// The output is compared as a whole, so a banner line or a prefix before the version would fail
// the test.
TEST(ProcessTest, LoneVersionPrintsOnlyTheVersion) {
    ScratchDir dir;
    Daemon daemon(dir, {"--version"});
    EXPECT_EQ(daemon.exit_code(), 0);
    EXPECT_EQ(daemon.out(), "1.0.48-0\n");
    EXPECT_EQ(daemon.err(), "") << "no configuration file is read";
}

// The banner comes first and the bare version last, directly after the DNS mode line.
TEST(ProcessTest, VersionAmongOtherArgumentsFollowsTheBanner) {
    ScratchDir dir;
    Daemon daemon(dir, offline_run(dir, {"--version"}));
    EXPECT_EQ(daemon.exit_code(), 0);
    const std::string out = daemon.out();
    EXPECT_THAT(out, HasSubstr("[main][i]KIVO Feeder/Decoder\n"));
    EXPECT_THAT(out, HasSubstr("[main][i]Version: 1.0.48-0/generic\n"));
    EXPECT_THAT(out, HasSubstr("[main][i]Built on Apr 10 2024 08:15:14 "
                               "(T202404100803/Linux/static_armel)\n"));
    EXPECT_TRUE(out.ends_with("[main][i]DNS mode: PING\n1.0.48-0\n")) << out;
}

// The key is judged before the receiver. The third key has the full sixteen characters, so only
// its last one can be at fault, and codes 4 and 5 need a key that passes.
TEST(ProcessTest, ValidateConfigReturnsItsCodeBeforeAnythingElse) {
    struct Case {
        std::string key;
        std::string receiver;
        int code;
    } const cases[] = {
        {"", "beast-tcp", 1}, {"short", "beast-tcp", 2}, {"ABCDEFGHIJKLMNO!", "avr", 3},
        {kKey, "", 4},        {kKey, "beast_tcp", 5},    {kKey, "beast-tcp", 0},
    };
    for (const auto& c : cases) {
        // A new directory for each case, so that a status file left by one case cannot be taken
        // for the work of the next.
        ScratchDir dir;
        write_file(dir.file("kivofeed.ini"),
                   "kivokey=" + c.key + "\nreceiver=" + c.receiver + "\n");
        Daemon daemon(dir, {"--config-file=" + dir.file("kivofeed.ini"), "--validate-config",
                            "--monitor-file=" + dir.file("status.txt")});
        EXPECT_EQ(daemon.exit_code(), c.code) << c.key << " " << c.receiver;
        EXPECT_EQ(daemon.out(), "") << "no banner";
        EXPECT_FALSE(std::filesystem::exists(dir.file("status.txt"))) << "status file untouched";
        // Each string contains the empty string, so the check would fail for the case without a
        // key. Looking for the first five characters also catches a key that is shown shortened.
        if (!c.key.empty()) {
            EXPECT_THAT(daemon.err(), Not(HasSubstr(c.key.substr(0, 5)))) << "key never shown";
        }
    }
}

// The named configuration file does not exist, so there is no key. The usage text must be the end
// of the output, and the exit status is still 0.
TEST(ProcessTest, UsageWithoutAKeyWhenNotOffline) {
    ScratchDir dir;
    Daemon daemon(dir, {"--config-file=" + dir.file("kivofeed.ini"),
                        "--monitor-file=" + dir.file("status.txt")});
    EXPECT_EQ(daemon.exit_code(), 0);
    const std::string out = daemon.out();
    EXPECT_THAT(out, HasSubstr("[main][i]Local IP(s): "));
    EXPECT_TRUE(out.ends_with(
        "\nKIVO Feeder/Decoder usage:\n"
        "kivofeed-signup-adsb  | Sign up and configure ADS-B\n"
        "kivofeed-signup-uat   | Sign up and configure UAT\n" +
        std::string(KIVOFEED_BINARY) + " --version          | Show binary version number\n"))
        << out;
}

TEST(ProcessTest, SigtermStopsInOrderWithExitZero) {
    ScratchDir dir;
    Daemon daemon(dir, offline_run(dir));
    // Before its handler is installed, SIGTERM would simply kill the process, so the signal waits
    // for this line.
    ASSERT_TRUE(daemon.wait_for_output("[main][i]Started"));
    EXPECT_EQ(read_file(dir.file("kivofeed.pid")), std::to_string(daemon.pid()));
    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.exit_code(), 0);
    const std::string out = daemon.out();
    EXPECT_TRUE(
        out.ends_with("[main][i]Terminating on user request\n"
                      "[main][i]Terminating worker threads\n"
                      "[I] Stopping ReceiverACSender threads for feed \n"
                      "[main][i]Terminated successfully\n"))
        << out;
}

TEST(ProcessTest, LogFileKeepsEveryLineUpToTheLast) {
    ScratchDir dir;
    Daemon daemon(dir, offline_run(dir, {"--timestamper=yes", "--log-rotate=1",
                                         "--log-path=" + dir.file("")}));
    ASSERT_TRUE(daemon.wait_for_output("[main][i]Started"));
    ::kill(daemon.pid(), SIGTERM);
    // Waiting for the exit first ensures that the last line has been written before the log is
    // read.
    EXPECT_EQ(daemon.exit_code(), 0);
    const std::string log = read_file(dir.file("kivofeed.log"));
    EXPECT_THAT(log, HasSubstr(" | [main][i]KIVO Feeder/Decoder\n"));
    EXPECT_TRUE(log.ends_with(" | [main][i]Terminated successfully\n")) << log;
    EXPECT_TRUE(daemon.out().ends_with(" | [main][i]Terminated successfully\n")) << "echoed";
}

TEST(ProcessTest, SecondSigtermDuringTheStopForcesStatus245) {
    ScratchDir dir;
    Daemon daemon(dir, offline_run(dir), {"KIVOFEED_TEST_STOP_PAUSE_MS=3000"});
    ASSERT_TRUE(daemon.wait_for_output("[main][i]Started"));
    ::kill(daemon.pid(), SIGTERM);
    // The second signal has to arrive while the stop is still under way, so it is held back until
    // this line shows that the stop has begun.
    ASSERT_TRUE(daemon.wait_for_output("[main][i]Terminating worker threads"));
    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.exit_code(), 245);
    EXPECT_THAT(daemon.out(), HasSubstr("[main][i]Forcing process termination\n"));
}

TEST(ProcessTest, SecondSigintDuringTheStopEndsByTheSignal) {
    ScratchDir dir;
    Daemon daemon(dir, offline_run(dir), {"KIVOFEED_TEST_STOP_PAUSE_MS=3000"});
    ASSERT_TRUE(daemon.wait_for_output("[main][i]Started"));
    ::kill(daemon.pid(), SIGINT);
    ASSERT_TRUE(daemon.wait_for_output("[main][i]Terminating worker threads"));
    ::kill(daemon.pid(), SIGINT);
    // The raw status is needed here: exit_code would turn a death by signal into -1, the same as a
    // timeout.
    const int status = daemon.wait_status();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
}

TEST(ProcessTest, RestartExecutesAgainWithTheSameArguments) {
    ScratchDir dir;
    // With the output filter on: the new image must get the original standard output back.
    const std::vector<std::string> arguments = offline_run(dir, {"--timestamper=yes"});
    Daemon daemon(dir, arguments, {"KIVOFEED_TEST_RESTART_ONCE=1"});
    ASSERT_TRUE(daemon.wait_for_output("[main][i]Terminated successfully, restarting\n"));
    // Both images write to the same file, so the second occurrence can only come from the
    // restarted one.
    ASSERT_TRUE(daemon.wait_for_output("[main][i]Started", 2)) << daemon.out();
    // The same process, a fresh image, the same argument vector.
    std::string expected = std::string(KIVOFEED_BINARY) + '\0';
    // Linux ends each argument in cmdline with a zero byte, the last one included.
    for (const auto& argument : arguments) {
        expected += argument + '\0';
    }
    EXPECT_EQ(read_file("/proc/" + std::to_string(daemon.pid()) + "/cmdline"), expected);
    // Executing a new image keeps the process number, so the PID file must still hold the number
    // that was spawned.
    EXPECT_EQ(read_file(dir.file("kivofeed.pid")), std::to_string(daemon.pid()));
    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.exit_code(), 0);
}

}  // namespace
