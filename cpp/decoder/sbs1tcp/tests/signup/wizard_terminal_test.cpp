// The sign-up wizard as an owner meets it: a terminal, the service on the network, and a
// configuration file that the daemon then accepts.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <test_support/loopback_http_server.h>
#include <test_support/scratch_dir.h>

// Drives the sign-up wizard through a pseudo-terminal and checks what an owner would see, what the
// service was sent and what was written to disk. Each test sets up a scratch directory, then a
// loopback service, then the wizard process, and takes turns waiting for a prompt and typing its
// answer. All output gathers in one screen text with a cursor that only moves forward, so
// expectations have to come in the order the wizard prints. The exit status is asked for last, and
// the checks on the whole screen, the requests and the configuration file follow it.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

// The result points into the strings' own buffers and ends with the null pointer that exec calls
// require. It holds only while the vector and its strings stay alive and unchanged.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// The test-only executable on the far side of a pseudo-terminal; killed if a test leaves it.
class Terminal {
public:
    explicit Terminal(std::vector<std::string> arguments) {
        // By convention argv[0] is the program itself. It has to go in before the pointers are
        // taken, since inserting moves the strings.
        arguments.insert(arguments.begin(), WIZARD_BINARY);
        std::vector<char*> argv = pointers(arguments);
        // The child gets the terminal as its standard input, output and error, and the parent
        // keeps the master side. The argument array is built before the fork, so the child has
        // nothing to do but exec.
        m_pid = ::forkpty(&m_master, nullptr, nullptr, nullptr);
        if (m_pid == 0) {
            ::execve(WIZARD_BINARY, argv.data(), environ);
            ::_exit(127);
        }
    }
    ~Terminal() {
        // Once a child has been waited for, its pid may be given to another process, so it must
        // not be signalled again.
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_master >= 0) {
            ::close(m_master);
        }
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Reads until text appears after what earlier waits consumed (at most 10 s).
    bool expect(const std::string& text) {
        // One deadline covers the whole wait, however many pieces the output arrives in.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            // The search runs over the gathered text rather than the newest piece, because a
            // prompt may be split between two reads.
            const auto found = m_screen.find(text, m_cursor);
            if (found != std::string::npos) {
                // Moving past the match keeps a repeated prompt, such as a second "Step 3.A", from
                // being satisfied by its earlier appearance.
                m_cursor = found + text.size();
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline || !read_some(deadline)) {
                ADD_FAILURE() << "no \"" << text << "\" in:\n" << m_screen.substr(m_cursor);
                return false;
            }
        }
    }
    void type(const std::string& line) {
        // Enter sends a carriage return on a terminal, so an empty answer is that one byte.
        const std::string keys = line + "\r";
        ASSERT_EQ(::write(m_master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // Byte 4 is Ctrl-D, which a terminal in line mode turns into end of input when the line is
    // still empty. The master side stays open, so later output can still be read.
    void type_end_of_input() { ASSERT_EQ(::write(m_master, "\x04", 1), 1); }

    // The exit status once the program has ended (at most 10 s); -1 otherwise.
    int exit_code() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Output is drained while waiting, since a program blocked on a full terminal buffer
            // would never end. The 10 ms limit also paces the loop, and what is read here is added
            // to the screen.
            read_some(std::chrono::steady_clock::now() + 10ms);
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_reaped = true;
                // Death by a signal gives -1, the same as running out of time.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        return -1;
    }
    const std::string& screen() const { return m_screen; }

private:
    // Adds at most one piece of output to the screen. False means that the deadline passed or that
    // the far side is closed; callers can't tell which.
    bool read_some(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{m_master, POLLIN, 0};
        // A deadline already past is clamped to 0, because poll takes a negative timeout as
        // waiting forever.
        if (::poll(&ready, 1, static_cast<int>(std::max(left.count(), 0L))) <= 0) {
            return false;
        }
        char piece[4096];
        const ssize_t got = ::read(m_master, piece, sizeof piece);
        // Linux reports a closed far side as a read error rather than as end of file, so both
        // count as the end.
        if (got <= 0) {
            return false;  // the program has ended and closed its side
        }
        m_screen.append(piece, static_cast<std::size_t>(got));
        return true;
    }

    pid_t m_pid = -1;
    int m_master = -1;
    bool m_reaped = false;
    std::string m_screen;
    // Index in m_screen just after the last match; text before it is no longer searched by expect.
    std::size_t m_cursor = 0;
};

// Runs the daemon's executable without a terminal and waits with no time limit. It returns -1 if
// the program can't be started or dies by a signal.
int run_to_end(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), KIVOFEED_BINARY);
    std::vector<char*> argv = pointers(arguments);
    pid_t pid = -1;
    if (::posix_spawn(&pid, KIVOFEED_BINARY, nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

LoopbackHttpServer::Reply sign_up_service(const LoopbackHttpServer::Request& request) {
    // The trailing ampersand makes the whole parameter value match, not just its beginning.
    if (request.path.find("action=verify&") != std::string::npos) {
        return LoopbackHttpServer::answer(
            200, R"({"result":"success","apt":{"summary":"Nearest airport: SYD"}})");
    }
    if (request.path.find("action=register&") != std::string::npos) {
        return LoopbackHttpServer::answer(
            200, R"({"result":"success","info":"Welcome aboard","skey":"NEWKEY0123456789"})");
    }
    return LoopbackHttpServer::answer(404, "");
}

std::vector<std::string> wizard_options(const ScratchDir& dir, const LoopbackHttpServer& service) {
    const std::string base = service.url("");
    return {"--signup", "--config-file=" + dir.file("kivofeed.ini"),
            "--monitor-file=" + dir.file("decoder.txt"), "--use-http=yes",
            "--signup-host=" + base.substr(base.find("//") + 2)};
}

TEST(WizardTerminal, SignUpEndsInAConfigurationTheDaemonAccepts) {
    const ScratchDir dir;
    const LoopbackHttpServer service(sign_up_service);
    // Declared last and so destroyed first: a wizard still running is killed before the service
    // and the directory go away.
    Terminal terminal(wizard_options(dir, service));

    const std::pair<const char*, const char*> dialogue[] = {
        {"Enter your email address", "owner+radar@example.net"},
        {"Enter your sharing key or press ENTER/RETURN to continue.", ""},
        {"participate in MLAT calculations? (yes/no)$:", "no"},
        {"Enter antenna's latitude (DD.DDDD)", "-33.86881"},
        {"Enter antenna's longitude (DDD.DDDD)", "151.2093"},
        {"altitude above the sea level (in feet)", "120.9"},
        {"Enter your choice (yes/no)$:", "yes"},
        {"Enter your receiver type (1-6)$:", "4"},
        {"Enter your connection type (1-2)$:", "1"},
        {"receiver's IP address/hostname", "127.0.0.1"},
        {"receiver's data port number", "30005"},
        {"Step 5.1 - Would you like to enable RAW data feed on port 30334 (yes/*no*)$:", ""},
        {"Step 5.2 - Would you like to enable Basestation data feed", "yes"},
    };
    for (const auto& [prompt, answer] : dialogue) {
        ASSERT_TRUE(terminal.expect(prompt));
        terminal.type(answer);
    }
    // The commands are looked for on the screen, and the moving cursor also proves that enable
    // comes before restart.
    ASSERT_TRUE(terminal.expect("[fake-runner] /usr/bin/systemctl enable kivofeed"));
    ASSERT_TRUE(terminal.expect("[fake-runner] /usr/bin/systemctl restart kivofeed"));
    ASSERT_TRUE(terminal.expect("All done, you can check the status"));
    EXPECT_EQ(terminal.exit_code(), 0);
    // Coordinates keep four decimals, so -33.86881 becomes -33.8688, and the altitude is cut
    // rather than rounded: 120.9 becomes 120.
    EXPECT_THAT(terminal.screen(),
                HasSubstr("Using latitude: -33.8688, longitude:151.2093, altitude: 120ft"));
    EXPECT_THAT(terminal.screen(), HasSubstr("information...OK\r\n\r\nNearest airport: SYD"));

    const auto requests = service.requests();
    // Fatal on a mismatch, because the lines below index both requests.
    ASSERT_EQ(requests.size(), 2u);
    // The plus sign must travel as %2B, since a bare one in a query is commonly read as a space.
    EXPECT_EQ(requests[0].path,
              "/self-service.php?action=verify&latitude=-33.8688&longitude=151.2093&altitude=120"
              "&email=owner%2Bradar%40example.net&feed_type=adsb&sw=1.0.48-0");
    EXPECT_THAT(requests[1].path,
                StartsWith("/self-service.php?action=register&latitude=-33.8688"));

    const std::string config = read_file(dir.file("kivofeed.ini"));
    EXPECT_THAT(config, HasSubstr("receiver=\"beast-tcp\"\n"));
    EXPECT_THAT(config, HasSubstr("kivokey=\"NEWKEY0123456789\"\n"));
    // Joined from two separate answers, the address and the port.
    EXPECT_THAT(config, HasSubstr("host=\"127.0.0.1:30005\"\n"));
    EXPECT_EQ(run_to_end({"--validate-config", "--config-file=" + dir.file("kivofeed.ini")}), 0);
}

// The dialogue of a new sign-up up to the location the service is to check.
void answer_up_to_the_location(Terminal& terminal) {
    const std::pair<const char*, const char*> dialogue[] = {
        {"Enter your email address", "owner@example.net"},
        {"Enter your sharing key or press ENTER/RETURN to continue.", ""},
        {"participate in MLAT calculations? (yes/no)$:", "no"},
        {"Enter antenna's latitude (DD.DDDD)", "-33.86881"},
        {"Enter antenna's longitude (DDD.DDDD)", "151.2093"},
        {"altitude above the sea level (in feet)", "120"},
    };
    // A failed assertion returns from this helper only; the calling test goes on with its next
    // statement.
    for (const auto& [prompt, answer] : dialogue) {
        ASSERT_TRUE(terminal.expect(prompt));
        terminal.type(answer);
    }
}

TEST(WizardTerminal, HostileAnswersNeitherReachTheTerminalNorTheConfiguration) {
    const ScratchDir dir;
    // A window title, a cleared screen and an 8-bit CSI in the summary; a key that would add a
    // line to the configuration file.
    const LoopbackHttpServer service([](const LoopbackHttpServer::Request& request) {
        // The 8-bit CSI is U+009B, sent in UTF-8 as the bytes C2 9B.
        if (request.path.find("action=verify&") != std::string::npos) {
            return LoopbackHttpServer::answer(
                200,
                "{\"result\":\"success\",\"apt\":{\"summary\":\"SYD\x1b]0;owned\x07"
                "\x1b[2J\xc2\x9b\"}}");
        }
        return LoopbackHttpServer::answer(
            200, R"({"result":"success","info":"Welcome","skey":"bad key; receiver=dvbt"})");
    });
    Terminal terminal(wizard_options(dir, service));
    answer_up_to_the_location(terminal);
    const std::pair<const char*, const char*> dialogue[] = {
        {"Enter your choice (yes/no)$:", "yes"},
        {"Enter your receiver type (1-6)$:", "5"},
        {"Enter your connection type (1-2)$:", "1"},
        {"receiver's IP address/hostname", "127.0.0.1"},
        {"receiver's data port number", "30002"},
        {"Step 5.1 - Would you like to enable RAW data feed", ""},
        {"Step 5.2 - Would you like to enable Basestation data feed", ""},
    };
    for (const auto& [prompt, answer] : dialogue) {
        ASSERT_TRUE(terminal.expect(prompt));
        terminal.type(answer);
    }
    ASSERT_TRUE(
        terminal.expect("Submitting form data...ERROR\r\n\r\nThe server sent no valid "
                        "sharing key, the settings were left as they are!"));
    // A refused key ends with 255, unlike the 1 given when the owner quits or input ends.
    EXPECT_EQ(terminal.exit_code(), 255);
    // The raw string expects each control byte spelled out as visible text, \x1B for the escape
    // byte, while the printable characters around it stay as they were.
    EXPECT_THAT(terminal.screen(),
                HasSubstr(std::string("OK\r\n\r\nSYD") + R"(\x1B]0;owned\x07\x1B[2J\xC2\x9B)"));
    // Covers everything read from the terminal, so the wizard's own output may hold no escape byte
    // either.
    EXPECT_EQ(terminal.screen().find('\x1b'), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.file("kivofeed.ini")));
}

TEST(WizardTerminal, UnreachableServiceIsNamedAndTheOwnerMayQuit) {
    const ScratchDir dir;
    // An error page, then an answer that would be accepted but for its size, then an error page.
    std::atomic<int> calls{0};
    // The handler refers to the counter, which is declared first so that it outlives the service.
    const LoopbackHttpServer service([&calls](const LoopbackHttpServer::Request&) {
        if (++calls == 2) {
            // Well-formed JSON with a successful result; 70 * 1024 adds 71680 bytes of padding.
            return LoopbackHttpServer::answer(200, R"({"result":"success","apt":{"summary":"SYD"},)"
                                                   R"("padding":")" +
                                                       std::string(70 * 1024, 'p') + "\"}");
        }
        return LoopbackHttpServer::answer(503, "busy");
    });
    const std::string base = service.url("");
    const std::string no_answer =
        "ERROR\r\nGot no response or empty response from the server :( (" +
        base.substr(base.find("//") + 2) + ": HTTP status 503)";
    Terminal terminal(wizard_options(dir, service));
    answer_up_to_the_location(terminal);
    ASSERT_TRUE(terminal.expect(no_answer));
    // A failed check asks for the location again. Step 3.B gets the longitude, the other two get
    // 10.
    for (const char* step : {"Step 3.A", "Step 3.B", "Step 3.C"}) {
        ASSERT_TRUE(terminal.expect(step));
        terminal.type(std::string(step) == "Step 3.B" ? "151.2093" : "10");
    }
    // The client's own warning about the refused body may come between the two.
    ASSERT_TRUE(terminal.expect("Validating email/location information..."));
    ASSERT_TRUE(terminal.expect("Could not parse server response :("));
    for (const char* step : {"Step 3.A", "Step 3.B", "Step 3.C"}) {
        ASSERT_TRUE(terminal.expect(step));
        terminal.type(std::string(step) == "Step 3.B" ? "151.2093" : "10");
    }
    // The third failed check is followed by the question whether to go on.
    ASSERT_TRUE(terminal.expect(no_answer));
    ASSERT_TRUE(terminal.expect("Would you like to try again? (yes/no)$:"));
    terminal.type("no");
    EXPECT_EQ(terminal.exit_code(), 1);
    // One request for each round of location answers, and none after the owner quits.
    EXPECT_EQ(service.requests().size(), 3u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("kivofeed.ini")));
}

TEST(WizardTerminal, EndOfInputEndsTheWizardWithAFailure) {
    const ScratchDir dir;
    const LoopbackHttpServer service(sign_up_service);
    Terminal terminal(wizard_options(dir, service));
    // Waiting for the first prompt makes sure the wizard is up before the input ends.
    ASSERT_TRUE(terminal.expect("Enter your email address"));
    terminal.type_end_of_input();
    ASSERT_TRUE(terminal.expect("No more input, terminating without changes!"));
    EXPECT_EQ(terminal.exit_code(), 1);
    // Nothing may be sent to the service before the owner has answered.
    EXPECT_TRUE(service.requests().empty());
}

}  // namespace
