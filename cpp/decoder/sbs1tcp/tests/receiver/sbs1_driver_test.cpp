// The SBS-1 driver over its real links: a loopback TCP receiver and a pseudo-terminal standing
// in for the USB serial port.
#include <sbs1tcp/receiver/sbs1_driver.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <libcommon/stop_signal.h>
#include <sbs1tcp/settings/receiver_globals.h>

#include <test_support/net_test_peers.h>
#include <test_support/watchdog.h>
#include "receiver/sbs1_framing.h"
#include "support/receiver_test_support.h"

namespace {

using kivo::decoder::cSBS1;
using kivo::decoder::cSBS1Tcp;
using kivo::decoder::receiver::encode_sbs1_frame;
using kivo::libcommon::StopSignal;
using namespace receiver_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kIdent = "8D4840D6202CC371C32CE0576098";
constexpr const char* kPosition = "8D40621D58C382D690C8AC2863A7";
const Bytes kRadioOff = {0x10, 0x02, 0x37, 1, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x03, 0x00, 0x00};

Bytes data_frame(std::string_view hex, std::uint8_t type = 0x17) {
    return encode_sbs1_frame(type, concat({Bytes{0, 0, 0, 0}, bytes_from_hex(hex)}));
}

struct Call {
    int rc;
    std::string hex;
};

Call call(cSBS1& driver) {
    kivo::libdecode::ModeSMessage message{};
    const int rc = driver.get_message(message);
    return {rc, rc == 0 ? hex_of(message.frame, message.length()) : ""};
}

// The first call that is not "nothing yet", within a few.
Call next(cSBS1& driver, int calls = 20) {
    Call c{1, ""};
    for (int i = 0; i < calls && c.rc == 1; ++i) {
        c = call(driver);
    }
    return c;
}

// The pseudo-terminal's master end is no socket.
void pty_write(int fd, const Bytes& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

Bytes pty_read(int fd, std::size_t size) {
    Bytes out;
    while (out.size() < size) {
        pollfd p{fd, POLLIN, 0};
        std::uint8_t buffer[64];
        if (::poll(&p, 1, 3000) != 1) {
            break;
        }
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, size - out.size()));
        if (n <= 0) {
            break;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

struct TcpReceiver {
    net_test::Fd listener = net_test::tcp_listener();
    StopSignal stop;
    cSBS1Tcp driver{&stop};
    net_test::Fd peer;

    TcpReceiver() {
        driver.useselect(true, 0, 20000);
        const util::ResolvedAddress address{AF_INET, "127.0.0.1"};
        EXPECT_EQ(driver.connect(address, net_test::local_port(listener.get())), 0);
        peer = net_test::accept_within(listener.get());
        EXPECT_GE(peer.get(), 0);
        EXPECT_EQ(driver.configure(), 0);
        EXPECT_TRUE(driver.is_connected());
    }
};

// The radio-off message goes out framed; a frame arrives in pieces across reads and across
// calls; other frame types are dropped and counted.
TEST(Sbs1TcpTest, SendsRadioOffAndKeepsASplitFrameAcrossCalls) {
    TcpReceiver rx;
    ASSERT_EQ(kivo::decoder::util_disable_radio(&rx.driver), 0);
    Bytes sent(kRadioOff.size());
    ASSERT_TRUE(net_test::read_exact(rx.peer.get(), sent.data(), sent.size()));
    EXPECT_EQ(sent, kRadioOff);

    const Bytes first = data_frame(kIdent);
    net_test::write_all(rx.peer.get(), Bytes(first.begin(), first.begin() + 7));
    std::this_thread::sleep_for(30ms);
    net_test::write_all(rx.peer.get(), Bytes(first.begin() + 7, first.end()));
    EXPECT_EQ(next(rx.driver).hex, kIdent) << "split across two reads";

    // A status frame, then half of the next data frame: the call ends on the dropped frame
    // and the half frame waits for the next call.
    const Bytes second = data_frame(kPosition, 0x26);
    net_test::write_all(rx.peer.get(), concat({encode_sbs1_frame(0x05, Bytes{1, 2, 3}),
                                               Bytes(second.begin(), second.begin() + 10)}));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(call(rx.driver).rc, 1);
    EXPECT_EQ(rx.driver.get_number_of_dropped_frames(), 1u);
    net_test::write_all(rx.peer.get(), Bytes(second.begin() + 10, second.end()));
    EXPECT_EQ(next(rx.driver).hex, kPosition) << "split across two calls";
}

// Six empty waits end the call and relax the framing rule; garbage without a stall ends the
// connection.
TEST(Sbs1TcpTest, ResyncsAfterSixEmptyReadsAndFailsOnGarbageOtherwise) {
    TcpReceiver rx;
    net_test::write_all(rx.peer.get(), data_frame(kIdent));
    ASSERT_EQ(next(rx.driver).rc, 0);

    const auto start = Clock::now();
    EXPECT_EQ(call(rx.driver).rc, 1);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 100ms) << "six waits of 20 ms";
    // Far more than a loaded machine adds to six waits, far less than six waits that took the
    // microseconds for milliseconds, or sixty of them, would last.
    EXPECT_LT(waited, 10s);

    net_test::write_all(rx.peer.get(),
                        concat({text("garbage"), data_frame(kPosition, 0x05), data_frame(kIdent)}));
    EXPECT_EQ(next(rx.driver).hex, kIdent) << "garbage skipped after the stall";
    EXPECT_EQ(rx.driver.get_number_of_dropped_frames(), 1u);

    net_test::write_all(rx.peer.get(), concat({text("x"), data_frame(kIdent)}));
    EXPECT_EQ(next(rx.driver).rc, -1) << "garbage between frames";

    // The end of the stream sets the driver down.
    TcpReceiver closed;
    closed.peer.reset();
    EXPECT_EQ(next(closed.driver).rc, -1);
    EXPECT_FALSE(closed.driver.is_connected());
    EXPECT_EQ(closed.driver.disconnect(), 0);
    EXPECT_EQ(closed.driver.disconnect(), -1) << "nothing left to close";
}

TEST(Sbs1TcpTest, StopEndsAnUnboundedWaitAndRefusedConnectFails) {
    // Half a minute is a hang's limit: a wait the stop did not end is ended by a frame a minute
    // on, so the call comes back late instead of holding the test.
    constexpr auto kHang = 30s;
    TcpReceiver rx;
    rx.driver.useselect(false, 0, 0);
    HangBreaker breaker(2 * kHang, [&] { net_test::write_all(rx.peer.get(), data_frame(kIdent)); });
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        rx.stop.request();
    });
    const auto start = Clock::now();
    EXPECT_EQ(call(rx.driver).rc, 1) << "the stop, not a frame, ends the wait";
    breaker.release();
    EXPECT_LT(Clock::now() - start, kHang);
    stopper.join();

    std::uint16_t port;
    {
        auto gone = net_test::tcp_listener();
        port = net_test::local_port(gone.get());
    }
    cSBS1Tcp refused{&rx.stop};
    EXPECT_EQ(refused.connect({AF_INET, "127.0.0.1"}, port), -1);
    EXPECT_FALSE(refused.is_connected());
}

TEST(Sbs1DriverFactoryTest, TypeSelectsTheDriver) {
    using kivo::decoder::ReceiverType;
    StopSignal stop;
    EXPECT_NE(dynamic_cast<cSBS1Tcp*>(make_sbs1_driver(ReceiverType::Sbs1Tcp, &stop).get()),
              nullptr);
    const auto usb = make_sbs1_driver(ReceiverType::Sbs1Usb, &stop);
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(dynamic_cast<cSBS1Tcp*>(usb.get()), nullptr);
    EXPECT_EQ(make_sbs1_driver(ReceiverType::BeastAvr, &stop), nullptr);
    EXPECT_EQ(kivo::decoder::util_disable_radio(nullptr), -1);
}

// The USB serial port, through a pseudo-terminal: 921600 baud raw, reads that give up after
// 0.2 s, exclusive use; frames in, the radio-off message out, a hang-up ends the link.
TEST(Sbs1SerialTest, OpensRawAt921600ReadsFramesAndNoticesAHangUp) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.open());
    const int master = pty.master.get();
    const int slave = pty.slave.get();
    StopSignal stop;
    cSBS1 driver(&stop);
    ASSERT_EQ(driver.connect(pty.name), 0);
    EXPECT_TRUE(driver.is_connected());

    termios settings{};
    ASSERT_EQ(::tcgetattr(slave, &settings), 0);
    EXPECT_EQ(::cfgetispeed(&settings), B921600);
    EXPECT_EQ(::cfgetospeed(&settings), B921600);
    EXPECT_EQ(settings.c_cc[VMIN], 0);
    EXPECT_EQ(settings.c_cc[VTIME], 2);
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(settings.c_cflag & CLOCAL, 0u);
    EXPECT_NE(settings.c_cflag & HUPCL, 0u);
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO), 0u);
    int exclusive = 0;
    ASSERT_EQ(::ioctl(slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_NE(exclusive, 0);

    ASSERT_EQ(kivo::decoder::util_disable_radio(&driver), 0);
    EXPECT_EQ(pty_read(master, kRadioOff.size()), kRadioOff);

    const Bytes frame = data_frame(kIdent, 0x27);
    pty_write(master, Bytes(frame.begin(), frame.begin() + 5));
    std::this_thread::sleep_for(50ms);
    pty_write(master, Bytes(frame.begin() + 5, frame.end()));
    EXPECT_EQ(next(driver).hex, kIdent);

    pty.slave.reset();
    pty.master.reset();
    EXPECT_EQ(next(driver).rc, -1);
    EXPECT_FALSE(driver.is_connected());

    EXPECT_EQ(driver.connect("/nonexistent/ttyUSB0"), -1);
    EXPECT_FALSE(driver.is_connected());
}

}  // namespace
