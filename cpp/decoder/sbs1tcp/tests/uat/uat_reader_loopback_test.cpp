// The UAT reader against a fake UAT demodulator on loopback, over both transports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sbs1tcp/settings/receiver_globals.h>
#include <sbs1tcp/uat/uat_reader_start.h>
#include <test_support/eventually.h>
#include <test_support/net_test_peers.h>
#include <test_support/option_store.h>

#include "support/uat_reader_fixture.h"

namespace {

using namespace uat_test;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Waits that make the reader's loops turn in milliseconds.
kivo::decoder::UATReaderTiming quick_timing() {
    kivo::decoder::UATReaderTiming timing;
    timing.connect_timeout = milliseconds{2000};
    timing.retry_pause = milliseconds{100};
    timing.tcp_wait = milliseconds{50};
    timing.udp_wait = milliseconds{50};
    timing.ping_interval = milliseconds{150};
    return timing;
}

using test_support::eventually;

// A loopback socket that may take a port in use a moment ago, so the demodulator can come back
// where it was (port 0: the kernel's choice).
net_test::Fd bound_again(int type, std::uint16_t port) {
    net_test::Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        return net_test::Fd{};
    }
    if (type == SOCK_STREAM) {
        ::listen(fd.get(), 4);
    }
    return fd;
}

void send_text(int fd, const std::string& text) {
    net_test::write_all(fd, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// The next datagram to the fake demodulator, with its sender.
std::string receive_from(int fd, sockaddr_in& from, int wait_ms = 3000) {
    if (!net_test::readable(fd, wait_ms)) {
        return {};
    }
    char buffer[64];
    socklen_t length = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string{};
}

std::vector<std::uint8_t> frame_datagram(std::uint32_t address) {
    const UATPayload payload(1, UATMessage::kLongPayloadBytes, address);
    std::vector<std::uint8_t> bytes(16, 0);
    bytes[0] = '-';
    bytes[2] = UATMessage::kLongPayloadBytes;
    bytes.insert(bytes.end(), payload.bytes().begin(), payload.bytes().end());
    return bytes;
}

void send_datagram(int fd, const std::vector<std::uint8_t>& bytes, const sockaddr_in& to) {
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

template <unsigned N>
std::vector<std::uint32_t> drained_addresses(ReaderRig<N>& rig) {
    std::vector<std::uint32_t> out;
    for (const auto& m : rig.drain()) {
        out.push_back(m.address());
    }
    return out;
}

TEST(UATReaderTcp, DemodulatorThatDisappearsAndComesBack) {
    auto listener = bound_again(SOCK_STREAM, 0);
    const std::uint16_t port = net_test::local_port(listener.get());
    ReaderRig rig(UATReader::Mode::TCP, port, quick_timing());
    rig.reader.start();

    auto peer = net_test::accept_within(listener.get());
    ASSERT_GE(peer.get(), 0);
    ASSERT_TRUE(eventually([&] { return rig.rx_connected() == "1"; }));
    const std::string line = long_line(0x0A0B0C) + ";rs=1;rssi=-9.4;\n";
    send_text(peer.get(), line.substr(0, 30));
    std::this_thread::sleep_for(milliseconds{100});
    send_text(peer.get(), line.substr(30));
    std::vector<std::uint32_t> got;
    ASSERT_TRUE(eventually([&] {
        auto more = drained_addresses(rig);
        got.insert(got.end(), more.begin(), more.end());
        return !got.empty();
    }));
    EXPECT_EQ(got, std::vector<std::uint32_t>{0x0A0B0C});
    // Two bad lines: the first reported at once, the second by the report at the end.
    send_text(peer.get(), "-" + std::string(40, 'x') + ";\n-" + std::string(40, 'y') + ";\n");
    ASSERT_TRUE(eventually([&] { return rig.printed_containing("parsing error -xxx") == 1; }));

    // The demodulator goes away: the connection ends and connecting fails until it is back.
    // The listener goes first, so the reader's reconnect cannot land in its backlog.
    listener.reset();
    peer.reset();
    ASSERT_TRUE(eventually([&] { return rig.printed_containing("Disconnected from") == 1; }));
    ASSERT_TRUE(eventually([&] {
        return rig.printed_containing(
                   "[reader][e]Failed to connect to the UAT demodulator on "
                   "tcp://127.0.0.1:" +
                   std::to_string(port)) >= 2;
    }));
    EXPECT_EQ(rig.rx_connected(), "0");

    listener = bound_again(SOCK_STREAM, port);
    ASSERT_GE(listener.get(), 0);
    peer = net_test::accept_within(listener.get());
    ASSERT_GE(peer.get(), 0);
    send_text(peer.get(), basic_line(0x0D0E0F) + ";\n");
    ASSERT_TRUE(eventually([&] { return drained_addresses(rig).size() == 1; }));
    EXPECT_EQ(rig.rx_connected(), "1");

    rig.reader.stop();
    EXPECT_EQ(rig.rx_connected(), "0");
    const auto printed = rig.printed();
    EXPECT_EQ(rig.printed_containing("parsing error -yyy"), 1u) << "reported when the reader ends";
    EXPECT_EQ(printed.back(), "[reader][i]UAT reader terminated\n");
    EXPECT_EQ(rig.printed_containing("[reader][i]Connected to the UAT demodulator on tcp://"), 2u);
}

TEST(UATReaderTcp, DemodulatorThatClosesAtOnceIsRetriedAfterThePause) {
    auto listener = net_test::tcp_listener();
    auto timing = quick_timing();
    timing.retry_pause = milliseconds{300};
    ReaderRig rig(UATReader::Mode::TCP, net_test::local_port(listener.get()), timing);
    rig.reader.start();
    std::vector<Clock::time_point> accepted;
    for (int i = 0; i < 3; ++i) {
        auto peer = net_test::accept_within(listener.get());
        ASSERT_GE(peer.get(), 0);
        accepted.push_back(Clock::now());
    }
    EXPECT_GE(accepted[2] - accepted[0], milliseconds{500}) << "no reconnect storm";
}

std::uint16_t remote_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// This process's descriptor of the socket bound to the local port, or -1: the reader's own end.
int socket_on_local_port(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        if (net_test::local_port(fd) == port) {
            return fd;
        }
    }
    return -1;
}

// A TCP demodulator on loopback, the reader's no-data time-out set for the test, and the rig's
// clock moved by the test alone.
class UATReaderTcpSilence : public ::testing::Test {
protected:
    static constexpr std::uint32_t kNoDataSeconds = 30;
    // The reader reads its clock twice a turn (its reports, the silence): this many reads of a
    // new time span a few whole turns, each judging the silence by it.
    static constexpr std::uint64_t kReadsOfAFewTurns = 6;

    void SetUp() override {
        m_saved_timeout = kivo::decoder::g_sbs1_global_timeout.load();
        kivo::decoder::SetReaderTimeoutForTest(kNoDataSeconds);
        rig.advance(milliseconds{0});
    }
    void TearDown() override {
        rig.reader.stop();
        kivo::decoder::SetReaderTimeoutForTest(m_saved_timeout);
    }

    bool advance_and_let_the_reader_turn(milliseconds by) {
        const std::uint64_t reads = rig.advance(by);
        return eventually([&] { return rig.steady_reads() >= reads + kReadsOfAFewTurns; });
    }
    std::size_t time_out_lines() const {
        return rig.printed_containing("[reader][w]No UAT data for 30 s, reconnecting\n");
    }

    net_test::Fd listener = bound_again(SOCK_STREAM, 0);
    const std::uint16_t port = net_test::local_port(listener.get());
    ReaderRig<> rig{UATReader::Mode::TCP, port, quick_timing()};

private:
    std::uint32_t m_saved_timeout = 0;
};

TEST_F(UATReaderTcpSilence, SilentDemodulatorIsLeftAfterTheTimeOutAndConnectedAgain) {
    rig.reader.start();
    auto peer = net_test::accept_within(listener.get());
    ASSERT_GE(peer.get(), 0);
    ASSERT_TRUE(eventually([&] { return rig.rx_connected() == "1"; }));

    // A peer whose host vanished without a FIN is found by the kernel's probes.
    const int reader_end = socket_on_local_port(remote_port(peer.get()));
    ASSERT_GE(reader_end, 0);
    struct Setting {
        int level;
        int name;
        int value;
        const char* what;
    };
    for (const Setting& setting : {
             Setting{SOL_SOCKET, SO_KEEPALIVE, 1, "keep-alive on"},
             Setting{IPPROTO_TCP, TCP_KEEPIDLE, 60, "first probe after 60 s of silence"},
             Setting{IPPROTO_TCP, TCP_KEEPINTVL, 10, "probes 10 s apart"},
             Setting{IPPROTO_TCP, TCP_KEEPCNT, 6, "given up after 6 probes"},
         }) {
        int value = -1;
        socklen_t length = sizeof value;
        ASSERT_EQ(::getsockopt(reader_end, setting.level, setting.name, &value, &length), 0);
        EXPECT_EQ(value, setting.value) << setting.what;
    }

    // Without the listener, the reconnect after the cut fails and the state stays visible.
    listener.reset();
    ASSERT_TRUE(advance_and_let_the_reader_turn(seconds{kNoDataSeconds - 1}));
    EXPECT_EQ(rig.printed_containing("No UAT data"), 0u) << "cut before the time-out";
    EXPECT_FALSE(net_test::readable(peer.get(), 0)) << "closed before the time-out";

    rig.advance(seconds{1});
    ASSERT_TRUE(eventually([&] { return rig.printed_containing("Failed to connect") >= 1; }));
    EXPECT_EQ(time_out_lines(), 1u);
    EXPECT_EQ(rig.rx_connected(), "0");
    ASSERT_TRUE(net_test::readable(peer.get(), 3000));
    char byte = 0;
    EXPECT_EQ(::recv(peer.get(), &byte, 1, 0), 0) << "the reader closed its end";
    peer.reset();

    listener = bound_again(SOCK_STREAM, port);
    ASSERT_GE(listener.get(), 0);
    peer = net_test::accept_within(listener.get());
    ASSERT_GE(peer.get(), 0) << "connected again";
    ASSERT_TRUE(eventually([&] { return rig.rx_connected() == "1"; }));
}

TEST_F(UATReaderTcpSilence, DemodulatorThatSendsBeforeEachTimeOutEndsIsNeverCut) {
    rig.reader.start();
    auto peer = net_test::accept_within(listener.get());
    ASSERT_GE(peer.get(), 0);
    ASSERT_TRUE(eventually([&] { return rig.rx_connected() == "1"; }));

    // Five times a second short of the time-out: far beyond it since the connect, never since
    // the last message.
    for (std::uint32_t round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const std::uint32_t address = 0x100000 + round;
        send_text(peer.get(), basic_line(address) + ";\n");
        ASSERT_TRUE(eventually(
            [&] { return drained_addresses(rig) == std::vector<std::uint32_t>{address}; }));
        ASSERT_TRUE(advance_and_let_the_reader_turn(seconds{kNoDataSeconds - 1}));
    }
    EXPECT_EQ(rig.printed_containing("No UAT data"), 0u);
    EXPECT_EQ(rig.rx_connected(), "1");
    EXPECT_FALSE(net_test::readable(peer.get(), 0)) << "closed";
    EXPECT_FALSE(net_test::readable(listener.get(), 0)) << "connected again";

    // The control: the same connection, silent for the whole time-out, is cut.
    rig.advance(seconds{1});
    ASSERT_TRUE(eventually([&] { return time_out_lines() == 1; }));
    EXPECT_TRUE(net_test::readable(peer.get(), 3000));
}

// A demodulator that sends a line every second, so no wait for text ever ends empty (the wait
// is far longer than the test): only the lines it hands on as messages keep the connection.
TEST_F(UATReaderTcpSilence, OnlyMessagesKeepAConnectionThatSendsEverySecond) {
    auto timing = quick_timing();
    timing.tcp_wait = milliseconds{3'600'000};
    struct Row {
        std::string line;
        bool kept;
        const char* what;
    };
    const std::vector<Row> rows = {
        {std::string(79, 'j') + "\n", false, "an 80-byte junk line"},
        {"-" + std::string(40, 'x') + ";\n", false, "a malformed downlink line"},
        {"+" + long_line().substr(1) + ";\n", false, "an uplink message"},
        {basic_line() + "\n", false, "a basic message without its ';': too short to be read"},
        {"-" + std::string(38, '7') + ";rs=1\n", false, "a payload length no decoder takes"},
        {basic_line() + ";rs=1;rssi=-11.5;\n", true, "a message every second"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto demodulator = bound_again(SOCK_STREAM, 0);
        ReaderRig<> row_rig{UATReader::Mode::TCP, net_test::local_port(demodulator.get()), timing};
        row_rig.advance(milliseconds{0});
        row_rig.reader.start();
        auto peer = net_test::accept_within(demodulator.get());
        ASSERT_GE(peer.get(), 0);
        ASSERT_TRUE(eventually([&] { return row_rig.rx_connected() == "1"; }));
        const auto cut = [&] { return row_rig.printed_containing("No UAT data for 30 s"); };

        // Up to the time-out, and for the lines kept as long again.
        const std::uint32_t last = row.kept ? 2 * kNoDataSeconds : kNoDataSeconds;
        for (std::uint32_t second = 1; second <= last; ++second) {
            SCOPED_TRACE(second);
            const std::uint64_t reads = row_rig.advance(seconds{1});
            send_text(peer.get(), row.line);
            if (second == kNoDataSeconds && !row.kept) {
                break;
            }
            // The read of the line and the check after it.
            ASSERT_TRUE(eventually([&] { return row_rig.steady_reads() >= reads + 2; }));
            ASSERT_EQ(row_rig.drain().size(), row.kept ? 1u : 0u);
            ASSERT_EQ(cut(), 0u) << "cut before the time-out";
            ASSERT_EQ(row_rig.rx_connected(), "1");
        }
        if (row.kept) {
            EXPECT_FALSE(net_test::readable(peer.get(), 0)) << "closed";
        } else {
            EXPECT_TRUE(eventually([&] { return cut() == 1; }));
            EXPECT_TRUE(net_test::readable(peer.get(), 3000)) << "closed";
        }
        row_rig.reader.stop();
    }
}

TEST(UATReaderUdp, FramesFromTheDemodulatorOnlyAndConnectedOnceItSends) {
    auto demodulator = net_test::udp_peer();
    const std::uint16_t port = net_test::local_port(demodulator.get());
    ReaderRig rig(UATReader::Mode::UDP, port, quick_timing());
    rig.reader.start();

    sockaddr_in reader_address{};
    ASSERT_EQ(receive_from(demodulator.get(), reader_address), "ping");
    EXPECT_EQ(rig.rx_connected(), "0") << "a socket alone is no connection";
    EXPECT_EQ(rig.printed_containing("Requesting UAT frames from udp://127.0.0.1:" +
                                     std::to_string(port)),
              1u);

    // Another sender's well-formed frame is not taken; the demodulator's is.
    auto stranger = net_test::udp_peer();
    send_datagram(stranger.get(), frame_datagram(0x666666), reader_address);
    send_datagram(demodulator.get(), frame_datagram(0x123456), reader_address);
    ASSERT_TRUE(eventually([&] { return rig.ring.count() >= 1; }));
    ASSERT_TRUE(eventually([&] { return rig.rx_connected() == "1"; }));
    std::this_thread::sleep_for(milliseconds{50});
    EXPECT_EQ(drained_addresses(rig), std::vector<std::uint32_t>{0x123456});

    sockaddr_in again{};
    EXPECT_EQ(receive_from(demodulator.get(), again), "ping") << "the request is repeated";

    // The demodulator goes away: the next ping is refused, and the reader keeps asking.
    // The state changes just before the line is printed: the wait is for the line.
    demodulator.reset();
    ASSERT_TRUE(eventually(
        [&] { return rig.printed_containing("Disconnected from the UAT demodulator") >= 1; }));
    EXPECT_EQ(rig.rx_connected(), "0");
    EXPECT_EQ(rig.printed_containing("Disconnected from the UAT demodulator"), 1u);
    demodulator = bound_again(SOCK_DGRAM, port);
    ASSERT_GE(demodulator.get(), 0);
    ASSERT_EQ(receive_from(demodulator.get(), reader_address), "ping");
    send_datagram(demodulator.get(), frame_datagram(0x654321), reader_address);
    ASSERT_TRUE(eventually([&] { return rig.rx_connected() == "1"; }));
    ASSERT_TRUE(eventually([&] { return rig.ring.count() == 1; }));
    EXPECT_EQ(drained_addresses(rig), std::vector<std::uint32_t>{0x654321});
    rig.reader.stop();
}

TEST(UATReaderUdp, HostThatIsNoDottedAddressIsReported) {
    ReaderRig rig(UATReader::Mode::UDP, 10978, quick_timing());
    rig.host = "localhost";
    rig.reader.start();
    ASSERT_TRUE(eventually([&] { return rig.printed_containing("no dotted IPv4 address") == 1; }));
    EXPECT_EQ(rig.rx_connected(), "0");
    rig.reader.stop();
}

// Every wait of the reader as long as this: a stop that sat one out would take all of it.
constexpr milliseconds kLongWait{30000};

kivo::decoder::UATReaderTiming long_timing() {
    kivo::decoder::UATReaderTiming timing;
    timing.connect_timeout = kLongWait;
    timing.retry_pause = kLongWait;
    timing.tcp_wait = kLongWait;
    timing.udp_wait = kLongWait;
    timing.ping_interval = kLongWait;
    return timing;
}

// The /proc entries of the process's threads with the reader thread's name.
std::vector<std::filesystem::path> reader_threads() {
    std::vector<std::filesystem::path> found;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "thread") {
            found.push_back(task.path());
        }
    }
    return found;
}

// Whether the thread sleeps in the kernel (state S), as it does in any of the reader's waits.
bool asleep(const std::filesystem::path& task) {
    std::ifstream stat(task / "stat");
    std::string line;
    std::getline(stat, line);
    const auto end_of_name = line.rfind(')');
    return end_of_name != std::string::npos && end_of_name + 2 < line.size() &&
           line[end_of_name + 2] == 'S';
}

// Each blocking step ends at once on stop() or on the outer request, reached inside it.
TEST(UATReaderLifecycle, StopsEndEveryWaitAtOnce) {
    struct Row {
        UATReader::Mode mode;
        bool demodulator_listens;
        bool outer_request;  // the process-wide request instead of stop()
        const char* what;
    };
    const std::vector<Row> rows = {
        {UATReader::Mode::TCP, false, false, "the pause after a failed connect"},
        {UATReader::Mode::TCP, true, false, "the wait for text"},
        {UATReader::Mode::TCP, true, true, "the wait for text, ended by the outer request"},
        {UATReader::Mode::UDP, true, false, "the wait for a datagram"},
        {UATReader::Mode::UDP, true, true, "the wait for a datagram, ended by the outer request"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const int type = row.mode == UATReader::Mode::TCP ? SOCK_STREAM : SOCK_DGRAM;
        auto demodulator = net_test::bound(type, AF_INET, 0);
        const std::uint16_t port = net_test::local_port(demodulator.get());
        if (!row.demodulator_listens) {
            demodulator.reset();  // nobody on the port: the connect is refused
        } else if (type == SOCK_STREAM) {
            ::listen(demodulator.get(), 4);
        }
        const auto before = reader_threads();
        ReaderRig rig(row.mode, port, long_timing());
        rig.reader.start();
        std::filesystem::path reader;
        ASSERT_TRUE(eventually([&] {
            for (const auto& task : reader_threads()) {
                if (std::find(before.begin(), before.end(), task) == before.end()) {
                    reader = task;
                }
            }
            return !reader.empty();
        }));
        net_test::Fd peer;
        if (row.mode == UATReader::Mode::TCP && row.demodulator_listens) {
            peer = net_test::accept_within(demodulator.get());
            ASSERT_TRUE(eventually([&] { return rig.rx_connected() == "1"; }));
        } else if (row.mode == UATReader::Mode::UDP) {
            sockaddr_in from{};
            ASSERT_EQ(receive_from(demodulator.get(), from), "ping");
        } else {
            ASSERT_TRUE(eventually([&] { return rig.printed_containing("Failed to connect"); }));
        }
        // The stop reaches the reader inside its wait, not on its way there.
        ASSERT_TRUE(eventually([&] { return asleep(reader); }));
        const auto start = Clock::now();
        if (row.outer_request) {
            rig.outer_stop.request();
            ASSERT_TRUE(eventually([&] { return rig.printed_containing("reader terminated"); },
                                   kLongWait / 2));
        }
        rig.reader.stop();
        EXPECT_LT(Clock::now() - start, kLongWait / 2) << "the wait was sat out";
        EXPECT_EQ(rig.printed().back(), "[reader][i]UAT reader terminated\n");
        rig.reader.stop();  // again: nothing
    }
}

TEST(UATReaderLifecycle, StartTwiceRunsOneReaderAndStopWithoutStartDoesNothing) {
    {
        ReaderRig rig;
        rig.reader.stop();
        EXPECT_TRUE(rig.printed().empty());
    }
    auto listener = net_test::tcp_listener();
    ReaderRig rig(UATReader::Mode::TCP, net_test::local_port(listener.get()), quick_timing());
    rig.reader.start();
    rig.reader.start();
    auto first = net_test::accept_within(listener.get());
    ASSERT_GE(first.get(), 0);
    EXPECT_FALSE(net_test::readable(listener.get(), 300)) << "a second connection";
    rig.reader.stop();

    // A stopped reader starts again.
    rig.reader.start();
    auto second = net_test::accept_within(listener.get());
    EXPECT_GE(second.get(), 0);
    rig.reader.stop();
    EXPECT_EQ(rig.printed_containing("UAT reader terminated"), 2u);
}

TEST(UATReaderStart, UatReceiverTypesStartTheReaderOnTheConfiguredPort) {
    auto tcp_demodulator = net_test::tcp_listener();
    auto udp_demodulator = net_test::udp_peer();
    cring<UATReader::RingElement, 4> ring(true);
    kivo::libcommon::StopSignal stop;
    const auto quiet = [&stop] {
        kivo::decoder::UATReaderDependencies dependencies;
        dependencies.print = [](const std::string&) {};
        dependencies.stop = &stop;
        return dependencies;
    };

    {
        const OptionStore options(
            {"--uat-port=" + std::to_string(net_test::local_port(tcp_demodulator.get()))});
        auto reader =
            kivo::decoder::start_uat_reader(kivo::decoder::ReceiverType::UatTcp, ring, quiet());
        ASSERT_NE(reader, nullptr);
        auto peer = net_test::accept_within(tcp_demodulator.get());
        ASSERT_GE(peer.get(), 0) << "uat-tcp reads text lines over TCP";
        send_text(peer.get(), long_line(0x010203) + ";\n");
        UATReader::RingElement element;
        ASSERT_EQ(ring.pop(&element, 3), 1);
        EXPECT_EQ(std::get<UATMessage>(element).address(), 0x010203u);
        kivo::decoder::stop_uat_reader(reader);
        EXPECT_EQ(reader, nullptr);
    }
    {
        const OptionStore options(
            {"--uat-port=" + std::to_string(net_test::local_port(udp_demodulator.get()))});
        auto reader =
            kivo::decoder::start_uat_reader(kivo::decoder::ReceiverType::UatUdp, ring, quiet());
        ASSERT_NE(reader, nullptr);
        sockaddr_in from{};
        EXPECT_EQ(receive_from(udp_demodulator.get(), from), "ping") << "uat-udp asks over UDP";
        kivo::decoder::stop_uat_reader(reader);
    }
    using kivo::decoder::ReceiverType;
    for (const ReceiverType other : {ReceiverType::None, ReceiverType::Sbs1Tcp,
                                     ReceiverType::BeastAvr, ReceiverType::Radarcape}) {
        auto reader = kivo::decoder::start_uat_reader(other, ring, quiet());
        EXPECT_EQ(reader, nullptr) << static_cast<int>(other);
        kivo::decoder::stop_uat_reader(reader);  // nothing to stop
    }
}

}  // namespace
