// Starts the kivofeed binary and checks what a service manager sees: output, exit statuses,
// the PID file, the stop on signals and the restart.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <test_support/eventually.h>
#include <test_support/loopback_http_wire.h>
#include <test_support/net_test_peers.h>
#include <test_support/scratch_dir.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

constexpr const char* kKey = "ABCDEFGHIJKLMNOP";
// How long a test waits for an outcome (an exit, a line) before it calls it missing.
constexpr auto kOutcomeWait = 60s;
constexpr int kOutcomeWaitMs = 60000;
// How long after the SIGTERM a stop may end when the fault it guards against would hold it
// forever or for a minute: half that minute, which no load stretches a stop to.
constexpr auto kStopBound = 30s;
// The tarsk service's request time-out, which a fetch the stop did not reach would wait out.
constexpr auto kTarskRequestTimeout = 10s;

// One run of the binary with its output in files; killed when a test leaves it running. The
// binary is the test build of the daemon, which also reads the test triggers, unless a test
// asks for the shipped one.
class Daemon {
public:
    Daemon(const ScratchDir& dir, std::vector<std::string> arguments,
           std::vector<std::string> environment = {}, const char* binary = KIVOFEED_BINARY)
        : m_out(dir.file("stdout")), m_err(dir.file("stderr")) {
        m_arguments.push_back(binary);
        for (auto& argument : arguments) {
            m_arguments.push_back(std::move(argument));
        }
        std::vector<char*> argv;
        for (auto& argument : m_arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        for (char** e = environ; *e != nullptr; ++e) {
            m_environment.emplace_back(*e);
        }
        for (auto& e : environment) {
            m_environment.push_back(std::move(e));
        }
        // Seconds of the clock synchronisation and the main loop last milliseconds, unless the
        // test sets its own length (the first entry wins).
        m_environment.emplace_back("KIVOFEED_TEST_SECOND_MS=5");
        std::vector<char*> envp;
        for (auto& e : m_environment) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_err.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int result =
            ::posix_spawn(&m_pid, binary, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(result, 0);
    }
    ~Daemon() {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    pid_t pid() const { return m_pid; }
    std::string out() const { return read_file(m_out); }
    std::string err() const { return read_file(m_err); }

    // True once the text has appeared count times on standard output. A sanitised daemon on a
    // loaded machine can take seconds just to start: the wait is long, and ends at the text.
    bool wait_for_output(const std::string& text, int count = 1) const {
        return test_support::eventually(
            [&] {
                const std::string all = out();
                int seen = 0;
                for (auto at = all.find(text); at != std::string::npos;
                     at = all.find(text, at + 1)) {
                    ++seen;
                }
                return seen >= count;
            },
            kOutcomeWait, 5ms);
    }

    // True once its main thread has been asleep at two looks 100 ms apart: blocked in a wait,
    // past the work before it.
    bool wait_for_main_thread_asleep() const {
        const auto asleep = [&] {
            const std::string stat = read_file("/proc/" + std::to_string(m_pid) + "/stat");
            const auto name_end = stat.rfind(')');
            return name_end != std::string::npos && stat.compare(name_end, 3, ") S") == 0;
        };
        return test_support::eventually(
            [&] {
                if (!asleep()) {
                    return false;
                }
                std::this_thread::sleep_for(100ms);
                return asleep();
            },
            kOutcomeWait, 10ms);
    }

    // The wait status once the process has ended, -1 when it still runs after the long wait.
    int wait_status() {
        if (!test_support::eventually([&] { return reaped(); }, kOutcomeWait, 5ms)) {
            return -1;
        }
        return m_status;
    }

    // Whether the process has ended, reaping it the first time.
    bool reaped() {
        if (!m_reaped && ::waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
            m_reaped = true;
        }
        return m_reaped;
    }

    // A SIGTERM ends it with status 0 before the deadline, which a stop held by the caller's
    // fault would reach.
    void stop_before(std::chrono::steady_clock::time_point deadline) {
        const auto signalled = std::chrono::steady_clock::now();
        ::kill(m_pid, SIGTERM);
        EXPECT_EQ(exit_code(), 0);
        const auto ended = std::chrono::steady_clock::now();
        EXPECT_TRUE(ended < deadline)
            << "the stop took " << std::chrono::duration<double>(ended - signalled).count()
            << " s, " << std::chrono::duration<double>(ended - deadline).count()
            << " s past the deadline";
    }

    // When its standard output was last written, on the steady clock.
    std::chrono::steady_clock::time_point last_output_at() const {
        const auto age =
            std::filesystem::file_time_type::clock::now() - std::filesystem::last_write_time(m_out);
        return std::chrono::steady_clock::now() -
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
    }

    // The port its web interface listens on, once it says so; 0 when it does not.
    std::uint16_t web_port() const {
        static const std::string kListening = "[httpd]Server started, listening on ";
        if (!wait_for_output(kListening)) {
            return 0;
        }
        const std::string all = out();
        const auto line_end = all.find('\n', all.find(kListening));
        const auto colon = all.rfind(':', line_end);
        return static_cast<std::uint16_t>(std::strtoul(all.c_str() + colon + 1, nullptr, 10));
    }

    // The exit status, or -1 when it did not exit normally in time.
    int exit_code() {
        const int status = wait_status();
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    std::string m_out;
    std::string m_err;
    std::vector<std::string> m_arguments;
    std::vector<std::string> m_environment;
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_status = 0;
};

// The arguments of a run that needs neither a receiver nor a network, writing only into dir;
// its web interface listens on a port the kernel chooses, so parallel runs never collide.
std::vector<std::string> offline_run(const ScratchDir& dir, std::vector<std::string> more = {}) {
    std::vector<std::string> arguments = {
        "--config-file=" + dir.file("kivofeed.ini"), "--offline=yes",
        "--monitor-file=" + dir.file("status.txt"), "--write-pid=" + dir.file("kivofeed.pid"),
        "--http-listen-port=0"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// The output without the web interface's own lines: its threads also end on the stop request
// itself, so where their lines fall among the others is not fixed.
std::string without_web_lines(const std::string& out) {
    std::string kept;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = std::min(out.find('\n', start), out.size() - 1) + 1;
        const std::string_view line(out.data() + start, end - start);
        if (!line.starts_with("[I] [httpd]")) {
            kept.append(line);
        }
        start = end;
    }
    return kept;
}

TEST(ProcessTest, LoneVersionPrintsOnlyTheVersion) {
    ScratchDir dir;
    Daemon daemon(dir, {"--version"});
    EXPECT_EQ(daemon.exit_code(), 0);
    EXPECT_EQ(daemon.out(), "1.0.48-0\n");
    EXPECT_EQ(daemon.err(), "") << "no configuration file is read";
}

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
        ScratchDir dir;
        write_file(dir.file("kivofeed.ini"),
                   "kivokey=" + c.key + "\nreceiver=" + c.receiver + "\n");
        Daemon daemon(dir, {"--config-file=" + dir.file("kivofeed.ini"), "--validate-config",
                            "--monitor-file=" + dir.file("status.txt")});
        EXPECT_EQ(daemon.exit_code(), c.code) << c.key << " " << c.receiver;
        EXPECT_EQ(daemon.out(), "") << "no banner";
        EXPECT_FALSE(std::filesystem::exists(dir.file("status.txt"))) << "status file untouched";
        if (!c.key.empty()) {
            EXPECT_THAT(daemon.err(), Not(HasSubstr(c.key.substr(0, 5)))) << "key never shown";
        }
    }
}

TEST(ProcessTest, UsageWithoutAKeyOrOnRequest) {
    struct Case {
        std::vector<std::string> options;
        const char* why;
    } const cases[] = {
        {{}, "no key, not offline"},
        {{"--offline=yes", "--help"}, "asked for"},
        {{"--offline=yes", "-h", "--no-such-option=1"}, "the short form"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        std::vector<std::string> arguments = {"--config-file=" + dir.file("kivofeed.ini"),
                                              "--monitor-file=" + dir.file("status.txt")};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        Daemon daemon(dir, arguments);
        EXPECT_EQ(daemon.exit_code(), 0) << c.why;
        const std::string out = daemon.out();
        EXPECT_THAT(out, HasSubstr("[main][i]Local IP(s): ")) << c.why;
        const std::string program = KIVOFEED_BINARY;
        EXPECT_TRUE(out.ends_with("\nKIVO Feeder/Decoder usage:\n" + program +
                                  " --signup           | Sign up and configure ADS-B\n" + program +
                                  " --signup --uat     | Sign up and configure UAT\n" + program +
                                  " --version          | Show binary version number\n"))
            << c.why << "\n"
            << out;
    }
}

// Each option nothing reads is named, in one line at start.
TEST(ProcessTest, UnreadOptionsAreNamedInOneLine) {
    ScratchDir dir;
    Daemon daemon(dir,
                  offline_run(dir, {"--ofline=yes", "--kivo-key=ABCDEFGHIJKLMNOP", "--version"}));
    EXPECT_EQ(daemon.exit_code(), 0);
    const std::string out = daemon.out();
    EXPECT_THAT(out, HasSubstr("\n[main][w]Unknown command-line options, without effect: "
                               "--ofline, --kivo-key\n"));
    EXPECT_THAT(out, Not(HasSubstr("ABCDEFGH")));
}

TEST(ProcessTest, SigtermStopsInOrderWithExitZeroPromptly) {
    ScratchDir dir;
    // Its own start-up is the control here: it begins every thread the stop ends, on the same
    // loaded machine at the same moment, and a stop held by a fault would outlast it by 5 s.
    const auto spawned = std::chrono::steady_clock::now();
    Daemon daemon(dir, offline_run(dir));
    ASSERT_TRUE(daemon.wait_for_output("[main][i]Started"));
    const auto start_took = std::chrono::steady_clock::now() - spawned;
    EXPECT_EQ(read_file(dir.file("kivofeed.pid")), std::to_string(daemon.pid()));
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.exit_code(), 0);
    const auto stop_took = std::chrono::steady_clock::now() - signalled;
    EXPECT_LT(stop_took, start_took)
        << std::chrono::duration<double>(stop_took).count() << " s, the start-up "
        << std::chrono::duration<double>(start_took).count() << " s";
    const std::string out = without_web_lines(daemon.out());
    EXPECT_NE(daemon.out().find("[I] [httpd]Server thread terminated\n"), std::string::npos);
    EXPECT_TRUE(
        out.ends_with("[main][i]Terminating on user request\n"
                      "[main][i]Terminating worker threads\n"
                      "[I] Stopping ReceiverACSender threads for feed \n"
                      "[main][i]Terminated successfully\n"))
        << out;
}

// A SIGTERM reaches the library's waits through the process-wide stop request: waits on
// descriptors at once, those on condition variables once the main thread completes the
// request. Every wait would block for a minute otherwise.
TEST(ProcessTest, SigtermEndsEveryBlockedLibraryWaitPromptly) {
    ScratchDir dir;
    net_test::BlackHole full_listener;
    const auto silent_dns = net_test::udp_peer();
    const std::string ports = std::to_string(full_listener.port) + "," +
                              std::to_string(net_test::local_port(silent_dns.get()));
    Daemon daemon(dir, offline_run(dir), {"KIVOFEED_TEST_WAITS=" + ports});
    ASSERT_TRUE(daemon.wait_for_output("[main][i]Started"));
    ASSERT_TRUE(net_test::readable(silent_dns.get(), kOutcomeWaitMs)) << "the look-up is under way";
    for (const char* wait : {"ring", "queue", "connect"}) {
        ASSERT_TRUE(daemon.wait_for_output(std::string("[test] ") + wait + " wait started\n"));
    }
    daemon.stop_before(std::chrono::steady_clock::now() + kStopBound);
    const std::string out = daemon.out();
    for (const char* wait : {"ring", "queue", "connect", "look-up"}) {
        EXPECT_THAT(out, HasSubstr(std::string("[test] ") + wait + " wait ended\n")) << out;
    }
}

// With a receiver type set, start-up fetches the tarsk configuration on the main thread; a
// service that never answers must not hold the stop up until the request times out.
TEST(ProcessTest, SigtermEndsTheFirstTarskConfigurationFetchAtOnce) {
    ScratchDir dir;
    const auto run = [](const std::string& tarsk_host) {
        return std::vector<std::string>{std::string("--kivokey=") + kKey, "--receiver=beast-tcp",
                                        "--host=127.0.0.1:1", "--httpd=no",
                                        "--tarsk-feed-host=" + tarsk_host};
    };
    const auto silent_service = net_test::tcp_listener();
    const std::string host =
        "127.0.0.1:" + std::to_string(net_test::local_port(silent_service.get()));
    Daemon daemon(dir, offline_run(dir, run(host)));
    // The request has been sent: the fetch waits for the answer.
    const auto request = net_test::accept_within(silent_service.get(), kOutcomeWaitMs);
    ASSERT_GE(request.get(), 0);
    const auto requested = std::chrono::steady_clock::now();
    ASSERT_TRUE(net_test::readable(request.get(), kOutcomeWaitMs)) << "the fetch is under way";
    // Its first bytes sent, the client still loads the CA store before it waits for the answer:
    // seconds of work under the sanitisers on a loaded machine, which no stop cuts short.
    ASSERT_TRUE(daemon.wait_for_main_thread_asleep()) << "the fetch waits for the answer";
    daemon.stop_before(requested + kTarskRequestTimeout);
    const std::string out = daemon.out();
    EXPECT_THAT(out, HasSubstr("[e]PacketSenderConfiguration::fetch_config(): Unable to fetch "
                               "configuration for tarsk receiver\n"));
    EXPECT_TRUE(out.ends_with("[main][i]Terminated successfully\n")) << out;
}

// Once the clock is synchronised the feed configuration is fetched; a service that never
// answers does not hold up the stop for the fetch's time-out of 600 s.
TEST(ProcessTest, SigtermEndsTheFeedConfigurationFetchAtOnce) {
    ScratchDir dir;
    const auto silent_service = net_test::tcp_listener();
    const std::string port = std::to_string(net_test::local_port(silent_service.get()));
    Daemon daemon(
        dir,
        {"--config-file=" + dir.file("kivofeed.ini"), "--monitor-file=" + dir.file("status.txt"),
         std::string("--kivokey=") + kKey, "--use-http=yes", "--httpd=no"},
        {"KIVOAUTHIP=127.0.0.1", "KIVOAUTHPORT=" + port});
    ASSERT_TRUE(net_test::readable(silent_service.get(), kOutcomeWaitMs))
        << "the fetch is under way";
    ASSERT_TRUE(daemon.wait_for_output("[feed][d]Fetching configuration\n"));
    daemon.stop_before(std::chrono::steady_clock::now() + kStopBound);
    const std::string out = daemon.out();
    EXPECT_THAT(out, HasSubstr("[main][i]Feed Network client started\n"));
    EXPECT_THAT(out, HasSubstr("[feed][x]Feeding thread terminated\n"));
    EXPECT_TRUE(out.ends_with("[main][i]Terminated successfully\n")) << out;
}

// A FIFO in the document root held a handler in its open until a writer came, and the stop
// waited for that handler: for ever.
TEST(ProcessTest, SigtermEndsPromptlyAfterARequestForAFifoInTheDocumentRoot) {
    ScratchDir www;
    ASSERT_EQ(::mkfifo(www.file("x.log").c_str(), 0600), 0);
    const std::string home = "--httpd-home=" + www.path().string();
    ScratchDir dir;
    Daemon daemon(dir, offline_run(dir, {home}));
    ASSERT_TRUE(daemon.wait_for_output("[main][i]Started"));
    const int fd = http_test::connect_loopback(daemon.web_port());
    ASSERT_GE(fd, 0);
    http_test::send_text(fd, "GET /x.log HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const std::string reply = http_test::read_until_closed(fd, 10s);
    ::close(fd);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 403 Forbidden\r\n"));
    daemon.stop_before(std::chrono::steady_clock::now() + kStopBound);
}

// For the UAT receiver types start-up starts the UAT reader, and the orderly stop ends it: a
// reader it did not reach would go on reading the silent demodulator for ever.
TEST(ProcessTest, UatReceiverReadsTheDemodulatorUntilSigterm) {
    ScratchDir dir;
    const auto run = [](const std::string& port) {
        return std::vector<std::string>{std::string("--kivokey=") + kKey, "--receiver=uat-tcp",
                                        "--uat-port=" + port, "--httpd=no",
                                        "--tarsk-feed-host=127.0.0.1:1"};
    };
    const auto demodulator = net_test::tcp_listener();
    const std::string port = std::to_string(net_test::local_port(demodulator.get()));
    Daemon daemon(dir, offline_run(dir, run(port)));
    const auto peer = net_test::accept_within(demodulator.get(), kOutcomeWaitMs);
    ASSERT_GE(peer.get(), 0);
    ASSERT_TRUE(
        daemon.wait_for_output("[reader][i]Connected to the UAT demodulator on "
                               "tcp://127.0.0.1:" +
                               port + "\n"));
    daemon.stop_before(std::chrono::steady_clock::now() + kStopBound);
    const std::string out = daemon.out();
    EXPECT_THAT(out, HasSubstr("[main][i]Reader thread started\n")) << out;
    EXPECT_THAT(out, HasSubstr("[reader][i]UAT reader terminated\n")) << out;
    EXPECT_TRUE(out.ends_with("[main][i]Terminated successfully\n")) << out;
}

// The triggers exist only in the test build: the environment of a service cannot make the
// shipped daemon restart or stall.
TEST(ProcessTest, ShippedBinaryHasNoTestTriggers) {
    EXPECT_THAT(read_file(KIVOFEED_SHIPPED_BINARY), Not(HasSubstr("KIVOFEED_TEST_")));
    ScratchDir dir;
    // Offline, its clock synchronisation takes real seconds: the shorter seconds that the
    // environment asks for (the Daemon sets them) are not taken.
    Daemon daemon(dir, offline_run(dir), {"KIVOFEED_TEST_RESTART_ONCE=1"}, KIVOFEED_SHIPPED_BINARY);
    ASSERT_TRUE(daemon.wait_for_output("[main][w]Failed to synchronize time, waiting 6 seconds"));
    // Shortened, the 6 s wait would last 30 ms; a second after it began the next one would
    // show, while the shipped wait is still seconds from its end.
    std::this_thread::sleep_for(1s);
    EXPECT_THAT(daemon.out(), Not(HasSubstr("waiting 8 seconds")));
    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.exit_code(), 0);
    EXPECT_THAT(daemon.out(), Not(HasSubstr("restarting")));
}

TEST(ProcessTest, LogFileKeepsEveryLineUpToTheLast) {
    ScratchDir dir;
    Daemon daemon(dir, offline_run(dir, {"--timestamper=yes", "--log-rotate=1",
                                         "--log-path=" + dir.file("")}));
    ASSERT_TRUE(daemon.wait_for_output("[main][i]Started"));
    ::kill(daemon.pid(), SIGTERM);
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
    ASSERT_TRUE(daemon.wait_for_output("[main][i]Started", 2)) << daemon.out();
    // The same process, a fresh image, the same argument vector.
    std::string expected = std::string(KIVOFEED_BINARY) + '\0';
    for (const auto& argument : arguments) {
        expected += argument + '\0';
    }
    EXPECT_EQ(read_file("/proc/" + std::to_string(daemon.pid()) + "/cmdline"), expected);
    EXPECT_EQ(read_file("/proc/" + std::to_string(daemon.pid()) + "/comm"), "kivofeed_test\n")
        << "the name pgrep, ps and killall look for";
    EXPECT_EQ(read_file(dir.file("kivofeed.pid")), std::to_string(daemon.pid()));
    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.exit_code(), 0);
}

TEST(ProcessTest, ReceiverConfigurationFailuresEndWithStatus255) {
    struct Case {
        std::vector<std::string> options;
        const char* message;
    } const cases[] = {
        {{"--gps-mode=NMEA"}, "[e]Unsupported gps-mode=NMEA!\n"},  // after the web interface
        {{"--receiver"}, "[e]Unsupported system?\n"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        Daemon daemon(dir, offline_run(dir, c.options));
        EXPECT_EQ(daemon.exit_code(), 255) << c.message;
        EXPECT_TRUE(without_web_lines(daemon.out()).ends_with(c.message)) << daemon.out();
    }
}

// How often the main thread of a process has gone to sleep of its own accord: once a pass of
// its loop, however long a loaded machine makes the pass.
long main_thread_sleeps(pid_t pid) {
    const std::string status =
        read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    const auto at = status.find("\n" + key);
    return at == std::string::npos ? -1
                                   : std::strtol(status.c_str() + at + key.size() + 1, nullptr, 10);
}

// A rewrite of the status file: when it was seen, and how often the daemon's main thread had
// slept by then.
struct Rewrite {
    std::chrono::steady_clock::time_point seen;
    long main_thread_sleeps;
};

// The next `count` rewrites of the status file by the process, one per burst of writes, within
// the given time.
std::vector<Rewrite> status_rewrites(const std::string& path, pid_t pid, std::size_t count,
                                     std::chrono::milliseconds span) {
    std::vector<Rewrite> rewrites;
    struct stat before {};
    ::stat(path.c_str(), &before);
    timespec last = before.st_mtim;
    const auto end = std::chrono::steady_clock::now() + span;
    while (rewrites.size() < count && std::chrono::steady_clock::now() < end) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 &&
            (info.st_mtim.tv_sec != last.tv_sec || info.st_mtim.tv_nsec != last.tv_nsec)) {
            last = info.st_mtim;
            const auto now = std::chrono::steady_clock::now();
            // Writes less than a second apart are one burst: on a loaded machine the writes
            // of one dump can spread over a few hundred milliseconds, and dumps are 3 s apart
            // or more.
            if (rewrites.empty() || now - rewrites.back().seen > 1000ms) {
                rewrites.push_back({now, main_thread_sleeps(pid)});
            }
        }
        std::this_thread::sleep_for(1ms);
    }
    return rewrites;
}

TEST(ProcessTest, OfflineRunRewritesItsStatusFileOnSchedule) {
    ScratchDir dir;
    // 100 ms seconds: a pass lasts 200 ms, the first dump comes on the 5th, the next 30 later.
    // A loaded machine lengthens every pass, so the passes are counted, as the main thread's
    // sleeps between the dumps, and their time is held only against what load cannot shorten.
    Daemon daemon(dir, offline_run(dir), {"KIVOFEED_TEST_SECOND_MS=100"});
    ASSERT_TRUE(daemon.wait_for_output("[main][i]Started"));
    const auto started = std::chrono::steady_clock::now();
    const auto rewrites = status_rewrites(dir.file("status.txt"), daemon.pid(), 2, kOutcomeWait);
    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.exit_code(), 0);
    ASSERT_GE(rewrites.size(), 2u);
    const auto gap = rewrites[1].seen - rewrites[0].seen;
    EXPECT_LT(rewrites[0].seen - started, gap / 2) << "the first dump, 4 passes after the start";
    EXPECT_GT(gap, 5000ms) << "30 passes of 200 ms between dumps";
    // A rewrite seen a pass late or a wait woken twice moves the count by one or two; 25 and 50
    // passes stay outside.
    const long passes = rewrites[1].main_thread_sleeps - rewrites[0].main_thread_sleeps;
    EXPECT_GE(passes, 28) << "30 passes between dumps";
    EXPECT_LE(passes, 40) << "30 passes between dumps";
    const std::string status = read_file(dir.file("status.txt"));
    for (const char* key :
         {"df-stats=0,0,0,0,", "df-stats-since=", "time_update_utc_s=", "msg_ring_length=0\n",
          "msg_ring_full=false\n", "open_fds=", "local_ips=", "cfg_raw=no\n", "build_timetamp="}) {
        EXPECT_THAT(status, HasSubstr(key));
    }
}

TEST(ProcessTest, StopsPromptlyOnSigtermDuringTheClockSynchronisation) {
    ScratchDir dir;
    // Offline, every synchronisation fails: start-up waits 6 real seconds after the first. A
    // stop that did not cut the wait short would end after it, 6 s after its line was written.
    // Without the web interface nothing else writes meanwhile.
    constexpr auto kFirstWait = 6s;
    const std::string waiting = "[main][w]Failed to synchronize time, waiting 6 seconds\n";
    Daemon daemon(dir, offline_run(dir, {"--httpd=no"}), {"KIVOFEED_TEST_SECOND_MS=1000"});
    ASSERT_TRUE(daemon.wait_for_output(waiting));
    const auto wait_began = daemon.last_output_at();
    ASSERT_TRUE(daemon.out().ends_with(waiting)) << "the last write is the wait's line";
    daemon.stop_before(wait_began + kFirstWait);
    const std::string out = daemon.out();
    EXPECT_THAT(out, Not(HasSubstr("waiting 8 seconds"))) << "no further try";
    EXPECT_THAT(out, Not(HasSubstr("[main][i]Started"))) << "start-up ended there";
    EXPECT_TRUE(out.ends_with("[main][i]Terminated successfully\n")) << out;
}

}  // namespace
