// The tarsk UDP data stream: datagrams in order, only the peer heard, restarts and terminate.

#include <tarsk/tarsk_udp_stream.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <test_support/capture_stdout.h>
#include <test_support/udp_peer.h>

#include <test_support/eventually.h>
#include <test_support/fake_feed_service.h>

namespace {

using test_support::eventually;

using kivo::tarsk::TarskEndpointUDPStream;

class Received final : public kivo::tarsk::IUdpDatagramListener {
public:
    void on_udp_data_received(std::string datagram) override {
        const std::lock_guard lock(m_mutex);
        m_datagrams.push_back(std::move(datagram));
    }
    std::vector<std::string> datagrams() {
        const std::lock_guard lock(m_mutex);
        return m_datagrams;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_datagrams;
};

TEST(TarskEndpointUDPStream, DatagramsLeaveInOrderAndOnlyThePeerItselfIsHeard) {
    for (const std::string address : {"127.0.0.1", "::1"}) {
        UdpPeer peer(address);
        Received received;
        TarskEndpointUDPStream stream(received);
        stream.run(address, peer.port());
        ASSERT_TRUE(eventually([&] { return stream.is_running(); })) << address;
        for (const char* datagram : {"one", "two", "three"}) {
            stream.send(datagram);
        }
        EXPECT_EQ(peer.receive(), "one") << address;
        EXPECT_EQ(peer.receive(), "two") << address;
        EXPECT_EQ(peer.receive(), "three") << address;

        // Another port of the same address, and (for IPv4) another loopback address, are not
        // the endpoint; a datagram larger than 1024 bytes from the endpoint comes whole.
        UdpPeer other_port(address);
        other_port.send_to_sender_of(peer, "stranger");
        if (address == "127.0.0.1") {
            UdpPeer other_address("127.0.0.2");
            other_address.send_to_sender_of(peer, "spoofed");
        }
        const std::string big(1500, 'b');
        peer.reply(big);
        ASSERT_TRUE(eventually([&] { return !received.datagrams().empty(); })) << address;
        EXPECT_EQ(received.datagrams(), std::vector<std::string>{big}) << address;
    }
}

TEST(TarskEndpointUDPStream, RunReusesRestartsOrRefusesAndTerminateStopsEverything) {
    UdpPeer first;
    UdpPeer second;
    Received received;
    TarskEndpointUDPStream stream(received);
    StdoutCapture out;

    // Port 0 is a configuration error: not running.
    stream.run("127.0.0.1", 0);
    EXPECT_NE(
        out.until("Wrong configuration")
            .find("[e]PacketPusherUdp::resolve(): Wrong configuration. Either host or port are not "
                  "set\n"),
        std::string::npos);
    EXPECT_FALSE(stream.is_running());

    stream.run("127.0.0.1", first.port());
    ASSERT_TRUE(eventually([&] { return stream.is_running(); }));
    stream.send("a");
    // The same endpoint again changes nothing; what was sent still arrives.
    stream.run("127.0.0.1", first.port());
    stream.send("b");
    EXPECT_NE(out.until("Reusing").find("[i]PacketPusherUdp::run(): Reusing the same endpoint with "
                                        "Ip: 127.0.0.1 port: " +
                                        std::to_string(first.port()) + "\n"),
              std::string::npos);
    EXPECT_EQ(first.receive(), "a");
    EXPECT_EQ(first.receive(), "b");

    // A new port: later datagrams go only there.
    stream.run("127.0.0.1", second.port());
    ASSERT_TRUE(eventually([&] { return stream.is_running(); }));
    stream.send("c");
    EXPECT_EQ(second.receive(), "c");
    EXPECT_EQ(first.receive(100), std::nullopt);

    stream.terminate();
    EXPECT_FALSE(stream.is_running());
    stream.send("d");
    EXPECT_EQ(second.receive(100), std::nullopt);
    stream.terminate();
}

}  // namespace
