// The sockets over loopback: hand-over of descriptors, whole sends, connect time-outs and stops.

#include "libcommon/csocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <test_support/net_test_peers.h>
#include <test_support/stop_cases.h>
#include "libcommon/stop_signal.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs csocket against loopback listeners and against black holes that leave a connect hanging,
// and checks return values, errno and elapsed time. A wrapper owns its descriptor until it hands
// it over, and its type decides which calls it accepts. Where a test makes its own stop signal, it
// installs it before the blocking call, requests it from a second thread and joins that thread
// before the signal goes out of scope. Upper time limits sit far above the expected duration, so a
// loaded machine does not change the verdict.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) >= 0;
}
// Needs an open descriptor: on a bad one fcntl returns -1, which has the FD_CLOEXEC bit set, and
// the result would be true.
bool is_cloexec(int fd) {
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(CSocket, WrongTypeAndEmptyWrappersFailWithoutASystemCall) {
    csocket s;
    // Family 0 is refused and the wrapper stays empty, which shows as descriptor -1.
    EXPECT_EQ(s.makeUDP(0), -1);
    EXPECT_EQ(s.descriptor(), -1);

    ASSERT_GE(s.makeUDP(AF_INET), 0);
    EXPECT_TRUE(is_cloexec(s.descriptor()));
    char byte = 0;
    EXPECT_EQ(s.send(&byte, 1), -1) << "send on a UDP wrapper";
    EXPECT_EQ(s.recv(&byte, 1), -1) << "recv on a UDP wrapper";
    sockaddr_storage peer{};
    EXPECT_EQ(s.getpeer(&peer), -1) << "getpeer on UDP";

    // The same wrapper turns from UDP to TCP here, so the checks below apply to its new type.
    ASSERT_GE(s.makeTCP(AF_INET), 0);
    EXPECT_TRUE(is_cloexec(s.descriptor()));
    const auto to = net_test::loopback4(9);
    EXPECT_EQ(s.sendto(&byte, 1, &to), -1) << "sendto on a TCP wrapper";
    EXPECT_EQ(s.getpeer(&peer), -1) << "getpeer on an unconnected socket";
    EXPECT_EQ(s.bind("not an address", 0), -1);
}

TEST(CSocket, LeaveHandsTheDescriptorOverAndAssignAdoptsOne) {
    int kept = -1;
    {
        csocket s;
        ASSERT_GE(s.makeTCP(AF_INET), 0);
        // After leave the caller owns the descriptor, so the destructor at the end of this block
        // must not close it.
        kept = s.leave();
    }
    EXPECT_TRUE(is_open(kept)) << "the wrapper closed a descriptor it had handed away";

    csocket owner;
    ASSERT_EQ(owner.assign(kept, true, true), 0);
    // This socket never connected to anything: the wrapper reports the state assign was told, not
    // one read from the kernel.
    EXPECT_TRUE(owner.isconnected());
    EXPECT_EQ(owner.type(), csocket::ST::TCP);
    // The call returns -1 and still takes effect: it closes the old descriptor and resets the type
    // to NONE, whatever the flags say.
    EXPECT_EQ(owner.assign(-1, true, true), -1);
    EXPECT_FALSE(is_open(kept)) << "assign closes the earlier descriptor";
    EXPECT_EQ(owner.descriptor(), -1);
    EXPECT_EQ(owner.type(), csocket::ST::NONE);
}

TEST(CSocket, ConnectedSocketSendsEverythingItIsGiven) {
    const auto listener = net_test::tcp_listener();
    const auto port = net_test::local_port(listener.get());
    csocket s;
    ASSERT_EQ(s.connect("127.0.0.1", port, 2u), 0);
    EXPECT_TRUE(s.isconnected());
    EXPECT_TRUE(is_cloexec(s.descriptor()));
    const auto server = net_test::accept_within(listener.get());
    sockaddr_storage peer{};
    EXPECT_EQ(s.getpeer(&peer), 0);
    EXPECT_EQ(csocket::addr2str(&peer), "127.0.0.1");

    // Far more than the socket buffers hold: the send finishes its short writes.
    std::vector<std::uint8_t> big(8 << 20, 0x5A);
    std::vector<std::uint8_t> got(big.size());
    // The reader needs its own thread: with nobody draining the connection, the send below could
    // not get past the full buffers.
    std::thread reader([&] { net_test::read_exact(server.get(), got.data(), got.size(), 5000); });
    EXPECT_EQ(s.send(big.data(), static_cast<unsigned>(big.size())), static_cast<int>(big.size()));
    reader.join();
    EXPECT_EQ(got, big);
}

TEST(CSocket, SendToAClosedPeerFailsWithoutSigpipe) {
    const auto listener = net_test::tcp_listener();
    csocket s;
    ASSERT_EQ(s.connect("127.0.0.1", net_test::local_port(listener.get()), 2u), 0);
    // The accepted end is closed at once, so the sends below go to a peer that is gone.
    net_test::accept_within(listener.get()).reset();
    std::vector<std::uint8_t> data(1 << 20, 1);
    int rc = 0;
    // The first send can still succeed, because the kernel may take the data before the peer's
    // reset arrives. Hence up to 20 sends of 1 MiB, until one fails.
    for (int i = 0; i < 20 && rc >= 0; ++i) {
        rc = s.send(data.data(), static_cast<unsigned>(data.size()));
    }
    EXPECT_EQ(rc, -1);  // reaching here means SIGPIPE was not raised
}

TEST(CSocket, StopRequestEndsASendToAPeerThatStoppedReading) {
    const auto listener = net_test::tcp_listener();
    // Declared before the wrapper that keeps a pointer to it, so it is destroyed after it.
    kivo::libcommon::StopSignal stop;
    csocket s;
    s.setStopSignal(&stop);
    ASSERT_EQ(s.connect("127.0.0.1", net_test::local_port(listener.get()), 2u), 0);
    // Kept in a variable so the connection stays open; a closed peer would end the send by itself
    // and the stop would prove nothing.
    const auto server = net_test::accept_within(listener.get());  // accepted, never read
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request();
    });
    // The connected descriptor is blocking; the send must still not block in the kernel.
    std::vector<std::uint8_t> big(64 << 20, 0x5A);
    const auto start = Clock::now();
    // Part of the 64 MiB has already gone into the buffers, but a stopped send reports -1 and not
    // a partial count.
    EXPECT_EQ(s.send(big.data(), static_cast<unsigned>(big.size())), -1);
    stopper.join();
    // Half the 20 s stall a send the stop did not end would sit out.
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST(CSocket, TimedConnectToABlackHoleGivesUpAfterItsTimeOut) {
    net_test::BlackHole hole;
    csocket s;
    const auto start = Clock::now();
    EXPECT_EQ(s.connect(util::ResolvedAddress{AF_INET, "127.0.0.1"}, hole.port, 300ms), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    const auto took = Clock::now() - start;
    // The bound is 50 ms below the time-out, which leaves room for timer rounding.
    EXPECT_GE(took, 250ms);
    // Left to the kernel, the attempt would end after its six SYN retries, about two minutes;
    // half of that separates the two at any load.
    EXPECT_LT(took, 60s);
    EXPECT_FALSE(s.isconnected());
}

// Callers print the reason: it must be the connect's, not that of the clean-up after it.
TEST(CSocket, RefusedConnectLeavesItsErrorInErrno) {
    // Taken from a listener that is closed at the end of the block, so nothing listens on the port
    // and a connect is refused at once.
    std::uint16_t port = 0;
    {
        const auto closed = net_test::tcp_listener(AF_INET);
        port = net_test::local_port(closed.get());
    }
    csocket by_address;
    EXPECT_EQ(by_address.connect(util::ResolvedAddress{AF_INET, "127.0.0.1"}, port, 2s), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    csocket by_host;
    EXPECT_EQ(by_host.connect("127.0.0.1", port, 2s), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

// The first address (IPv6) drops the attempt; the connect moves on to the IPv4 address.
TEST(CSocket, HostConnectTriesTheNextAddressAfterATimeOut) {
    const auto good = net_test::tcp_listener(AF_INET);
    const auto port = net_test::local_port(good.get());
    // One connect uses the same port for each address of the host, so the black hole takes the
    // IPv4 listener's port number on IPv6.
    net_test::BlackHole hole(AF_INET6, port);
    util::set_resolver_for_testing([](const std::string&, int family) {
        return std::vector<util::ResolvedAddress>{
            family == AF_INET6 ? util::ResolvedAddress{AF_INET6, "::1"}
                               : util::ResolvedAddress{AF_INET, "127.0.0.1"}};
    });
    csocket s;
    const auto start = Clock::now();
    const int rc = s.connect("two-homed.test", port, 300ms);
    const auto took = Clock::now() - start;
    // Cleared before the checks, since a failing ASSERT leaves the test and the fake resolver
    // would stay in place for later ones.
    util::set_resolver_for_testing({});
    EXPECT_EQ(rc, 0);
    EXPECT_GE(took, 250ms) << "the IPv6 address was tried first";
    sockaddr_storage peer{};
    ASSERT_EQ(s.getpeer(&peer), 0);
    EXPECT_EQ(peer.ss_family, AF_INET);
}

TEST(CSocket, StopRequestEndsAConnectWithoutTimeOut) {
    net_test::BlackHole hole;
    kivo::libcommon::StopSignal stop;
    csocket s;
    s.setStopSignal(&stop);
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request();
    });
    const auto start = Clock::now();
    // A time-out of 0 means none, so only the stop request can end this wait early.
    EXPECT_EQ(s.connect(util::ResolvedAddress{AF_INET, "127.0.0.1"}, hole.port, 0u), -1);
    stopper.join();
    // A connect the stop did not end lasts until the kernel gives up, minutes later.
    EXPECT_LT(Clock::now() - start, 30s);
}

TEST(CSocket, StopRequestEndsAConnectToAFullListener) {
    net_test::BlackHole hole;
    stop_cases::expect_stop_ends_wait(
        [&](const kivo::libcommon::StopSignal& stop) {
            EXPECT_EQ(csocket::sconnect("127.0.0.1", hole.port, -1, 0, &stop), -1);
        },
        stop_cases::WaitKind::descriptor);
}

TEST(CSocket, SconnectHandsOverAConnectedDescriptor) {
    const auto listener = net_test::tcp_listener();
    const int fd = csocket::sconnect("127.0.0.1", net_test::local_port(listener.get()), -1, 2);
    ASSERT_GE(fd, 0);
    // The listener has a connection to accept, which shows that the descriptor was already
    // connected when it was handed over. It belongs to the caller, who must close it.
    EXPECT_TRUE(net_test::accept_within(listener.get()).get() >= 0);
    ::close(fd);
    EXPECT_EQ(csocket::sconnect("no-such-host.invalid.test", 1, -1, 1), -1);
}

TEST(CSocket, ResolveGivesFirstAddressAndToggleStoresTheFlag) {
    EXPECT_EQ(csocket::resolve("192.0.2.5"), (util::ResolvedAddress{AF_INET, "192.0.2.5"}));
    csocket::toggle_sys_resolve(true);
    EXPECT_TRUE(csocket::c_resolve_only_sys.load());
    // The flag is static and shared by the whole process, so the test leaves it false for those
    // that follow.
    csocket::toggle_sys_resolve(false);
    EXPECT_FALSE(csocket::c_resolve_only_sys.load());
}

}  // namespace
