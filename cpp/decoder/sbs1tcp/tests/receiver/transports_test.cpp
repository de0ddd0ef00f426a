// The driver over its real transports: a loopback TCP receiver, a pseudo-terminal for the
// serial port, stand-in child programs, a recorded file and standard input.
#include <sbs1tcp/receiver/beast_base.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libcommon/dns_resolve.h>
#include <libcommon/stop_signal.h>

#include <test_support/capture_stdout.h>
#include <test_support/net_test_peers.h>
#include <test_support/scratch_dir.h>
#include <test_support/watchdog.h>
#include "support/receiver_test_support.h"

namespace {

using kivo::decoder::BeastBase;
using kivo::decoder::TransportKind;
using kivo::libcommon::StopSignal;
using namespace receiver_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A test here plays the receiver itself, as a loopback socket, a terminal, a child script, a file
// or a pipe, and drives a BeastBase through connect, configure where settings matter, get_message
// and disconnect. The peer's bytes go in at one end and come back as hex from next_frame or
// read_all, so a match covers the transport and the parser together. get_message gives 0 for a
// frame, 1 for nothing yet and a negative value once the link has ended. This 14-byte frame serves
// as both input and expected result.
constexpr const char* kIdent = "8D4840D6202CC371C32CE0576098";

std::string loopback(std::uint16_t port, const char* scheme = "tcp://") {
    return std::string(scheme) + "127.0.0.1:" + std::to_string(port);
}

// One frame within a few calls, or nothing.
std::optional<Frame> next_frame(BeastBase& driver, int calls = 50) {
    // A result of 1 only uses up one call. With waits of 100 ms, 50 calls bear about 5 s of
    // silence before giving up.
    for (int i = 0; i < calls; ++i) {
        kivo::libdecode::ModeSMessage message{};
        const int rc = driver.get_message(message);
        // An ended link and a run of empty calls both come back as nullopt, so a caller that must
        // tell them apart has to call get_message itself.
        if (rc < 0) {
            return std::nullopt;
        }
        if (rc == 0) {
            return Frame{hex_of(message.frame, message.length()), message};
        }
    }
    return std::nullopt;
}

TEST(BeastTcpTest, ConfiguresReadsAndNoticesTheEndOfTheStream) {
    auto listener = net_test::tcp_listener();
    const auto port = net_test::local_port(listener.get());
    BeastBase driver("");
    driver.setConfigString("CEg");
    // The last argument is in microseconds, so an empty wait lasts 100 ms.
    driver.useselect(true, 0, 100000);
    ASSERT_EQ(driver.connect(loopback(port).c_str()), 0);
    // The kernel completes the handshake for a listening socket, so connect can return before
    // anyone accepts and one thread can play both ends.
    auto peer = net_test::accept_within(listener.get());
    ASSERT_GE(peer.get(), 0);
    ASSERT_EQ(driver.configure(), 0);

    // Four commands of three bytes each: 0x1A, '1' and a letter. The 'j' comes first although the
    // configuration string "CEg" does not name it; the other three follow in the string's order.
    Bytes sent(12);
    ASSERT_TRUE(net_test::read_exact(peer.get(), sent.data(), sent.size()));
    EXPECT_EQ(sent, (Bytes{0x1A, '1', 'j', 0x1A, '1', 'C', 0x1A, '1', 'E', 0x1A, '1', 'g'}));

    net_test::write_all(peer.get(), beast_mode_s(0x1234, 0x40, kIdent));
    const auto frame = next_frame(driver);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->hex, kIdent);
    EXPECT_EQ(frame->message.timestamp_kind, kivo::decoder::timestamp_kind::kBeastCounter);

    peer.reset();
    kivo::libdecode::ModeSMessage message{};
    int rc = 1;
    // The close may take more than one call to show, so results of 1 are passed over. Starting rc
    // at 1 makes sure that get_message runs at least once.
    for (int i = 0; i < 50 && rc == 1; ++i) {
        rc = driver.get_message(message);
    }
    EXPECT_LT(rc, 0);
    // The failed read alone takes the driver out of the connected state. The first disconnect
    // after it still returns 0, and only the second finds nothing to do.
    EXPECT_FALSE(driver.is_connected());
    EXPECT_EQ(driver.disconnect(), 0);
    EXPECT_EQ(driver.disconnect(), -1) << "nothing left to close";
}

TEST(BeastTcpTest, RefusedConnectionFailsWithItsReason) {
    std::uint16_t port;
    {
        // The listener lives just long enough to obtain a port number. Once it is closed at the
        // end of the block nothing listens there, so the connect is refused at once instead of
        // timing out.
        auto closed = net_test::tcp_listener();
        port = net_test::local_port(closed.get());
    }
    // Must exist before connect, which prints the reason while it runs.
    StdoutCapture out;
    BeastBase driver("");
    EXPECT_EQ(driver.connect(loopback(port).c_str()), -1);
    EXPECT_FALSE(driver.is_connected());
    EXPECT_NE(
        out.until("Unable go connect").find("BeastBase::connectTcp(): Unable go connect, error: "),
        std::string::npos);
}

// The receiver's name is looked up on every connect, so a receiver that moved is found.
TEST(BeastTcpTest, NameIsResolvedAgainOnEveryConnect) {
    auto listener = net_test::tcp_listener();
    const auto port = net_test::local_port(listener.get());
    std::atomic<int> lookups{0};
    util::set_resolver_for_testing([&](const std::string& host, int family) {
        std::vector<util::ResolvedAddress> found;
        // Only the IPv4 question is counted and answered, so a driver that also asks for IPv6
        // still adds exactly one lookup per connect.
        if (host == "receiver.test" && family == AF_INET) {
            ++lookups;
            found.push_back({AF_INET, "127.0.0.1"});
        }
        return found;
    });
    BeastBase driver("");
    // The count must equal the round: a name remembered from the first connect would leave it at 1
    // in round 2.
    for (int round = 1; round <= 2; ++round) {
        ASSERT_EQ(driver.connect(("tcp://receiver.test:" + std::to_string(port)).c_str()), 0);
        auto peer = net_test::accept_within(listener.get());
        EXPECT_GE(peer.get(), 0);
        EXPECT_EQ(lookups.load(), round);
        driver.disconnect();
    }
    // The resolver holds a reference to the local counter, so it has to be replaced before this
    // function returns.
    util::set_resolver_for_testing({});
}

// A name that resolves to IPv6 first reaches a receiver that listens on IPv4 only.
TEST(BeastTcpTest, EveryResolvedAddressIsTriedInTurn) {
    auto listener = net_test::tcp_listener(AF_INET);
    const auto port = net_test::local_port(listener.get());
    util::set_resolver_for_testing([](const std::string&, int family) {
        return std::vector<util::ResolvedAddress>{
            family == AF_INET6 ? util::ResolvedAddress{AF_INET6, "::1"}
                               : util::ResolvedAddress{AF_INET, "127.0.0.1"}};
    });
    BeastBase driver("");
    EXPECT_EQ(driver.connect(("tcp://receiver.test:" + std::to_string(port)).c_str()), 0);
    EXPECT_GE(net_test::accept_within(listener.get()).get(), 0);
    util::set_resolver_for_testing({});
}

// A silent receiver holds neither the caller's no-data time-out nor the orderly stop.
TEST(BeastTcpTest, SilentPeerReturnsAfterOneWaitAndAtOnceOnStop) {
    auto listener = net_test::tcp_listener();
    const auto port = net_test::local_port(listener.get());
    // Declared before the driver, which holds a pointer to it: locals are destroyed in reverse
    // order, so the signal outlives its user.
    StopSignal stop;
    BeastBase::Dependencies dependencies;
    dependencies.stop = &stop;
    BeastBase driver("", dependencies);
    ASSERT_EQ(driver.connect(loopback(port, "avr-tcp://").c_str()), 0);
    auto peer = net_test::accept_within(listener.get());
    kivo::libdecode::ModeSMessage message{};

    // One empty wait is 50 ms. The 10 s limit leaves ample room for a loaded machine and is still
    // well below the 51 s of a driver that kept on waiting.
    driver.useselect(true, 0, 50000);
    auto start = Clock::now();
    EXPECT_EQ(driver.get_message(message), 1);
    EXPECT_LT(Clock::now() - start, 10s) << "one empty wait, not 1024 of them (51 s)";

    // Half a minute is a hang's limit: a wait the stop did not end is ended by a frame a minute
    // on, so the call comes back late instead of holding the test.
    constexpr auto kHang = 30s;
    driver.useselect(false, 0, 0);  // waits without a limit of their own
    HangBreaker breaker(2 * kHang, [&] {
        net_test::write_all(peer.get(), text("*8D4840D6202CC371C32CE0576098;\n"));
    });
    // The 100 ms delay gives get_message time to be inside its wait, so that the stop has to wake
    // it rather than be seen on entry. Up to the join the checks are EXPECT, because an ASSERT
    // that returned early would destroy a joinable thread and end the whole process.
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request();
    });
    start = Clock::now();
    EXPECT_EQ(driver.get_message(message), 1) << "the stop, not a frame, ends the wait";
    breaker.release();
    EXPECT_LT(Clock::now() - start, kHang);
    stopper.join();
}

// Serial receivers are opened raw at the listed speeds; a pseudo-terminal stands in.
TEST(BeastSerialTest, OpensAtTheSpeedOfItsConnectionString) {
    struct Case {
        std::string suffix;
        const char* scheme;
        speed_t speed;
        Bytes line;
        const char* what;
    };
    const Case cases[] = {
        {"@57600", "avr://", B57600, text("*8D4840D6202CC371C32CE0576098;\n"), "AVR at 57600"},
        {"@12345", "", B115200, beast_mode_s(5, 6, kIdent), "an unlisted speed gives 115200"},
        {"", "", B3500000, beast_mode_s(5, 6, kIdent), "Beast default 3,500,000"},
    };
    for (const auto& c : cases) {
        PseudoTerminal pty;
        ASSERT_TRUE(pty.open());
        const int master = pty.master.get();
        // The test keeps its own descriptor on the slave. Line settings belong to the terminal,
        // not to a descriptor, so tcgetattr here reads what the driver set through its own.
        const int slave = pty.slave.get();
        BeastBase driver("");
        ASSERT_EQ(driver.connect((c.scheme + std::string(pty.name) + c.suffix).c_str()), 0)
            << c.what;
        EXPECT_EQ(driver.transport_kind(), TransportKind::serial);
        termios settings{};
        ASSERT_EQ(::tcgetattr(slave, &settings), 0);
        EXPECT_EQ(::cfgetispeed(&settings), c.speed) << c.what;
        EXPECT_EQ(::cfgetospeed(&settings), c.speed) << c.what;
        // Hardware flow control has to be on at each of the tested speeds.
        EXPECT_NE(settings.c_cflag & CRTSCTS, 0u) << c.what;
        EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << c.what;
        EXPECT_EQ(settings.c_lflag & ICANON, 0u) << c.what << ": raw";
        // What is written to the master arrives as input on the slave, just as bytes from a real
        // receiver would.
        ASSERT_EQ(::write(master, c.line.data(), c.line.size()),
                  static_cast<ssize_t>(c.line.size()));
        const auto frame = next_frame(driver);
        ASSERT_TRUE(frame) << c.what;
        EXPECT_EQ(frame->hex, kIdent) << c.what;
    }
}

TEST(BeastSerialTest, MissingDeviceFails) {
    BeastBase driver("");
    // A path without a scheme is taken as a serial device, so this fails on opening. The next one
    // exists and can be opened, but has no line settings.
    EXPECT_EQ(driver.connect("/dev/kivo-no-such-receiver"), -1);
    EXPECT_EQ(driver.connect("avr:///dev/null"), -1) << "not a terminal";
}

// A stand-in for the decoder program: prints AVR lines, then waits to be stopped.
class StandInChild : public ::testing::Test {
protected:
    // The file name is fixed, so a second script in the same test replaces the first. The execute
    // bit is needed because the driver starts the file as a program.
    std::string write_script(const std::string& body) {
        const std::string path = m_dir.file("decoder.sh");
        write_file(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::string read_pid() const {
        std::string pid;
        // Waits up to 200 times 10 ms, about 2 s, for the child to write its number. The result
        // keeps the newline that echo adds, and is empty if the file never appears.
        for (int i = 0; i < 200 && pid.empty(); ++i) {
            pid = read_file(m_dir.file("pid"));
            std::this_thread::sleep_for(10ms);
        }
        return pid;
    }
    static bool alive(const std::string& pid) {
        // Signal 0 delivers nothing and only asks whether the process exists. A child that has
        // ended but was not waited for still exists, so false also shows that it was reaped. The
        // empty check comes first because stoi throws on an empty string.
        return !pid.empty() && ::kill(std::stoi(pid), 0) == 0;
    }

    ScratchDir m_dir;
};

TEST_F(StandInChild, ReadsItsLinesInItsDirectoryAndEndsItWithSigterm) {
    // The relative names "cwd" and "pid" land in the child's working directory, so finding them in
    // the scratch directory shows where it was started. exec keeps the process number, so the
    // recorded pid is that of the sleep, which gets the signal directly.
    const std::string script = write_script(
        "pwd > cwd\n"
        "printf '@0000000012348D4840D6202CC371C32CE0576098;\\n'\n"
        "echo $$ > pid\n"
        "exec sleep 120\n");
    // A minute's grace, so a child not sent SIGTERM outlasts the half minute allowed.
    BeastBase::Options options;
    options.child_stop = {60s, 1000ms, 3000ms};
    BeastBase driver("", BeastBase::Dependencies{}, options);
    std::vector<Bytes> raw;
    // Copies the bytes, so the later comparison does not depend on how long the driver keeps its
    // buffer.
    driver.set_raw_callback([&](const void* data, unsigned length) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        raw.emplace_back(bytes, bytes + length);
    });
    ASSERT_EQ(driver.connect(("exe://" + script + " --quiet").c_str()), 0);
    ASSERT_EQ(driver.configure(), 0);
    const auto frame = next_frame(driver);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->hex, kIdent);
    // The '@' line carries twelve hex digits of counter, 000000001234, before the frame. The same
    // kind of counter over TCP is marked kBeastCounter, so the kind also tells where it came from.
    EXPECT_EQ(frame->message.timestamp_kind, kivo::decoder::timestamp_kind::kBeastCounterFromChild);
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0], text("@0000000012348D4840D6202CC371C32CE0576098;\n"));
    EXPECT_EQ(read_file(m_dir.file("cwd")), m_dir.path().string() + "\n");

    // The script writes its pid after the line, so the file may not exist yet when the frame is
    // read.
    const std::string pid = read_pid();
    ASSERT_TRUE(alive(pid));
    StdoutCapture out;
    const auto start = Clock::now();
    EXPECT_EQ(driver.disconnect(), 0);
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_FALSE(alive(pid)) << "ended and reaped";
    // Drops the newline: "4711\n" has five characters, and the first four are the number in the
    // message.
    EXPECT_NE(out.until("SIGTERM").find("[main][i]Terminating child process " +
                                        pid.substr(0, pid.size() - 1) + " with SIGTERM"),
              std::string::npos);
}

TEST_F(StandInChild, ChildThatIgnoresSigtermGetsSigkill) {
    // An ignored signal stays ignored across exec, so the sleep inherits the trap. The trap and
    // the pid come before the frame, so a frame received means that both are in place.
    const std::string script = write_script(
        "trap '' TERM\n"
        "echo $$ > pid\n"
        "printf '*8D4840D6202CC371C32CE0576098;\\n'\n"
        "exec sleep 30\n");
    struct Case {
        bool orderly_stop;
        std::chrono::milliseconds least;
        // Half of what the driver would wait for if it got the rule wrong: a bound load cannot
        // reach that still tells the two apart.
        std::chrono::milliseconds most;
        const char* what;
    };
    const Case cases[] = {
        // Without the SIGKILL it would wait out the 30 s sleep.
        {false, 300ms, 15s, "on a reconnect it has its full grace"},
        // With the full grace it would wait 10 s.
        {true, 0ms, 5s, "at the orderly stop only the shorter one"},
    };
    for (const auto& c : cases) {
        StopSignal stop;
        BeastBase::Dependencies dependencies;
        dependencies.stop = &stop;
        BeastBase::Options options;
        // A long grace at the orderly stop shows that the shorter bound applies there.
        options.child_stop = {c.orderly_stop ? 10s : 300ms, 100ms, 2000ms};
        // Both cases share the directory. A pid left by the first would be read at once in the
        // second and name a process that is already gone.
        std::remove(m_dir.file("pid").c_str());
        BeastBase driver("", dependencies, options);
        ASSERT_EQ(driver.connect(("exe://" + script).c_str()), 0);
        ASSERT_TRUE(next_frame(driver)) << c.what;
        const std::string pid = read_pid();
        ASSERT_TRUE(alive(pid)) << c.what;
        if (c.orderly_stop) {
            // Requested only after the frame was read, since a stop would cut that wait short, and
            // before disconnect, which picks its grace by it.
            stop.request();
        }
        StdoutCapture out;
        const auto start = Clock::now();
        EXPECT_EQ(driver.disconnect(), 0);
        const auto took = Clock::now() - start;
        EXPECT_GE(took, c.least) << c.what;
        EXPECT_LT(took, c.most) << c.what;
        EXPECT_FALSE(alive(pid)) << c.what;
        EXPECT_NE(out.until("SIGKILL").find("trying SIGKILL"), std::string::npos) << c.what;
    }
}

TEST_F(StandInChild, ChildThatEndsByItselfIsReapedAsTheStreamEnds) {
    // With no sleep at the end the script exits after its one line, a short frame of 7 bytes, and
    // its exit closes the stream.
    const std::string script = write_script("printf '*5D4840D6F8740F;\\n'\n");
    BeastBase driver("");
    ASSERT_EQ(driver.connect(("exe://" + script).c_str()), 0);
    const auto all = read_all(driver);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(driver.is_connected());
    // Starts after the stream has ended, so it holds only what disconnect prints.
    StdoutCapture out;
    EXPECT_EQ(driver.disconnect(), 0);
    EXPECT_EQ(out.text().find("SIGTERM"), std::string::npos) << "nothing left to terminate";
}

// The recorded traffic fixture, read back as a file: every frame in order, as the independent
// listing beside it has them.
TEST(BeastFileTest, RecordedTrafficGivesEveryFrameInOrder) {
    const auto expected = listed_frames(KIVO_FIXTURES "/traffic_20ac.txt");
    // Guards the comparison below: a missing or cut listing could otherwise match an equally short
    // read.
    ASSERT_EQ(expected.size(), 4320u);
    BeastBase driver("");
    driver.setConfigString("g");
    ASSERT_EQ(driver.connect("file://" KIVO_FIXTURES "/traffic_20ac.beast"), 0);
    // The format is already settled after connect, before a frame has been read.
    EXPECT_EQ(driver.input_format(), BeastBase::InputFormat::beast);
    ASSERT_EQ(driver.configure(), 0);
    std::vector<std::string> got;
    for (const auto& frame : read_all(driver)) {
        got.push_back(frame.hex);
    }
    EXPECT_EQ(got, expected);
    // Equal lists alone would not show that the parser lost its place and found it again; a count
    // of zero does.
    EXPECT_EQ(driver.get_number_of_resyncs(), 0u);
}

TEST(BeastStdinTest, StandardInputStaysOpenAfterTheConnectionEnds) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // Keeps the real standard input, which the test puts back on descriptor 0 at the end.
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_EQ(::dup2(ends[0], STDIN_FILENO), STDIN_FILENO);
    ::close(ends[0]);
    const Bytes line = text("*8D4840D6202CC371C32CE0576098;\n");
    // The line fits in the pipe's buffer, so it can be written before anyone reads. Closing the
    // write end afterwards gives the driver an end of stream, without which read_all would wait
    // for more.
    ASSERT_EQ(::write(ends[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(ends[1]);

    BeastBase driver("");
    driver.setConfigString("c");
    ASSERT_EQ(driver.connect("stdin"), 0);
    ASSERT_EQ(driver.configure(), 0);
    const auto all = read_all(driver);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].hex, kIdent);
    EXPECT_EQ(driver.disconnect(), 0);
    // F_GETFD fails on a closed descriptor. If 0 were freed, the next file or socket opened would
    // get that number and be taken for standard input.
    EXPECT_NE(::fcntl(STDIN_FILENO, F_GETFD), -1) << "descriptor 0 must not be freed for reuse";

    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
}

}  // namespace
