// A streaming receiver is read in pieces of at least the read interval, not on every wake.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <libcommon/stop_signal.h>

#include <test_support/stop_cases.h>
#include "receiver/fd_transport.h"

namespace {

using kivo::decoder::TransportKind;
using kivo::decoder::receiver::FdTransport;
using Status = kivo::decoder::ReceiverTransport::ReadStatus;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs FdTransport over one end of a local socket pair, while the test writes into the other end.
// The subclass adds only the kind, so the same socket can stand for a TCP link, a serial port or a
// file, and the pacing rule can be tested for each. Both tests make a first read and then look at
// the second one: whether it waits for the read interval, and whether a stop request ends that
// wait.
class SocketTransport final : public FdTransport {
public:
    SocketTransport(int fd, const kivo::libcommon::StopSignal* stop, TransportKind kind)
        : FdTransport(fd, stop), m_kind(kind) {}
    TransportKind kind() const override { return m_kind; }

private:
    TransportKind m_kind;
};

// Closes only the peer end. The other descriptor is handed to the transport under test and is not
// closed here.
struct Link {
    int peer = -1;
    int ours = -1;
    Link() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours = fds[0];
        peer = fds[1];
    }
    ~Link() { ::close(peer); }
    // The assertion leaves only this function, so after a failed write the calling test still goes
    // on.
    void send(std::size_t bytes) const {
        const std::vector<std::uint8_t> data(bytes, 0x42);
        ASSERT_EQ(::write(peer, data.data(), data.size()), static_cast<ssize_t>(bytes));
    }
};

TEST(FdTransportPacing, ReadAfterAShortReadWaitsForTheInterval) {
    const struct {
        TransportKind kind;
        // Less than 16 is a short read; 20 fills the buffer and leaves 4 bytes in the socket.
        std::size_t first;  // bytes there for the first read of a 16-byte buffer
        bool paced;
        const char* why;
    } cases[] = {
        {TransportKind::tcp, 10, true, "a short read: the next one waits"},
        {TransportKind::serial, 10, true, "serial receivers stream as well"},
        {TransportKind::tcp, 20, false, "a full buffer: more is there, read at once"},
        {TransportKind::file, 10, false, "a recording is read as fast as it goes"},
    };
    for (const auto& c : cases) {
        Link link;
        SocketTransport transport(link.ours, nullptr, c.kind);
        // Unpaced rows get a very long interval, so a pause made by mistake cannot pass for a slow
        // machine. Paced rows get one well below the 5 s limit of the second read.
        transport.set_read_interval(c.paced ? 300ms : 30s);
        std::uint8_t buffer[16];
        link.send(c.first);
        // The interval runs from the end of the first read, so it is timed from before that read:
        // a preemption between the two reads shortens nothing the test measures.
        const auto start = Clock::now();
        ASSERT_EQ(transport.read(buffer, sizeof buffer, 1s).status, Status::data) << c.why;
        // Sent before the second read starts, so data is already there and a delay can come only
        // from the interval.
        link.send(4);
        const auto second = transport.read(buffer, sizeof buffer, 5s);
        const auto took = Clock::now() - start;
        EXPECT_EQ(second.status, Status::data) << c.why;
        if (c.paced) {
            EXPECT_GE(took, 300ms) << c.why;
        } else {
            // A loose bound for loaded machines, still far below the 30 s interval.
            EXPECT_LT(took, 10s) << c.why;
        }
    }
}

TEST(FdTransportPacing, StopRequestEndsThePause) {
    stop_cases::expect_stop_ends_wait(
        [](const kivo::libcommon::StopSignal& stop) {
            Link link;
            SocketTransport transport(link.ours, &stop, TransportKind::tcp);
            transport.set_read_interval(30s);
            std::uint8_t buffer[16];
            link.send(1);
            // One byte in a 16-byte buffer is a short read, which is what makes the next read
            // pause; without it there is no pause to end.
            if (transport.read(buffer, sizeof buffer, 1s).status == Status::data) {
                link.send(1);
                // A byte is waiting in the socket, so "nothing" shows that the stop ended the read
                // before it took any data.
                EXPECT_EQ(transport.read(buffer, sizeof buffer, 30s).status, Status::nothing);
            }
        },
        stop_cases::WaitKind::descriptor);
}

}  // namespace
