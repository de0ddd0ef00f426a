// The packet transport over loopback: stamping, header checks, partial packets, peers and closes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <test_support/net_test_peers.h>
#include "libcommon/cprotocol.h"

namespace {

using namespace std::chrono_literals;
using net_test::Wire;

// An endpoint connected over TCP to a fake server on loopback.
struct TcpLink {
    // Members are built in this order, so the listener is already listening when the constructor
    // body connects to it.
    net_test::Fd listener = net_test::tcp_listener();
    cprotocol endpoint;
    net_test::Fd server;

    TcpLink() {
        ProtocolTimeouts t;
        // A short payload budget lets the test that stalls inside a payload finish quickly.
        t.payload = 200ms;
        endpoint.setTimeouts(t);
        // One thread can connect and then accept, because the kernel completes the handshake from
        // the listen queue. The check is an EXPECT since a fatal assertion can't be used in a
        // constructor.
        EXPECT_EQ(endpoint.connectTCP("127.0.0.1", net_test::local_port(listener.get())), 0);
        server = net_test::accept_within(listener.get());
    }
    // TCP keeps no message boundaries, so a test may push any slice of a packet and choose where
    // the endpoint sees it break off.
    void push(const std::vector<std::uint8_t>& bytes) { net_test::write_all(server.get(), bytes); }
};

TEST(PacketTransport, SendStampsMagicAndSessionLittleEndian) {
    TcpLink link;
    link.endpoint.setSessionId(0x11223344);
    sPacket p;
    p.setType(42);
    p.setId(7);
    p.setTrunkId(0xBEEF);
    p.setLength(3);
    p.payload[0] = 'a';
    p.payload[1] = 'b';
    p.payload[2] = 'c';
    // 12 header bytes plus 3 of payload.
    EXPECT_EQ(link.endpoint.send_packet(p), 15);
    std::vector<std::uint8_t> got(15);
    ASSERT_TRUE(net_test::read_exact(link.server.get(), got.data(), got.size()));
    // The header is magic (0A 0B), trunk 0xBEEF as EF BE, session 0x11223344 as 44 33 22 11, type,
    // id, then length 3 as 3, 0. The test sets neither magic nor session on the packet, so both
    // must come from the endpoint.
    EXPECT_EQ(got, (std::vector<std::uint8_t>{0x0A, 0x0B, 0xEF, 0xBE, 0x44, 0x33, 0x22, 0x11, 42, 7,
                                              3, 0, 'a', 'b', 'c'}));
    EXPECT_EQ(link.endpoint.get_data_out(), 15u);

    // One above the largest payload of 1400. The send side answers -1, where the receive side
    // answers -2 for the same length.
    p.setLength(1401);
    EXPECT_EQ(link.endpoint.send_packet(p), -1) << "a length beyond the payload is refused";
}

TEST(PacketTransport, StreamHeadersAreCheckedBeforeThePayload) {
    struct Case {
        Wire wire;
        int expected;
        const char* what;
    };
    // The 1401 case sends a bare header with no payload behind it. Getting -2 rather than the 0 of
    // a timed-out payload shows that the length is judged from the header alone.
    const Case cases[] = {
        {{.type = 3}, 12, "length 0 is complete after the header"},
        {{.type = 42, .payload = std::vector<std::uint8_t>(1400, 9)}, 1412, "largest payload"},
        {{.type = 42, .length = 1401}, -2, "length above 1400"},
        {{.magic = 0x0B0B, .type = 3}, -2, "wrong magic"},
    };
    for (const auto& c : cases) {
        // A fresh link for each case keeps unread bytes or an error from reaching the next one.
        TcpLink link;
        link.push(c.wire.bytes());
        sPacket p;
        EXPECT_EQ(link.endpoint.nextPacket(&p, 1), c.expected) << c.what;
        if (c.expected > 0) {
            EXPECT_EQ(p.type(), c.wire.type) << c.what;
            // The input counter includes the header, so it equals the returned size: 12 for an
            // empty packet, 1412 for the largest.
            EXPECT_EQ(link.endpoint.get_data_in(), static_cast<std::uint32_t>(c.expected));
        }
    }
}

// The legacy feed polls with a time-out of 0: a header that arrives in two parts must come out
// whole on a later poll, not be parsed from its middle.
TEST(PacketTransport, PollKeepsAPartOfAHeaderUntilTheRestArrives) {
    TcpLink link;
    const auto bytes = Wire{.session = 5, .type = 33, .payload = net_test::le32(77)}.bytes();
    sPacket p;
    EXPECT_EQ(link.endpoint.nextPacket(&p, 0), 0) << "nothing yet";
    // The cut after 6 bytes falls in the middle of the session field, so a parser that forgot the
    // first part would look for the magic in session bytes.
    link.push({bytes.begin(), bytes.begin() + 6});
    // A poll with time-out 0 does not wait, so the bytes need time to cross loopback first.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(link.endpoint.nextPacket(&p, 0), 0) << "half a header";
    link.push({bytes.begin() + 6, bytes.end()});
    std::this_thread::sleep_for(50ms);
    // The result is the whole packet, 12 + 4, not the 10 bytes that came last.
    EXPECT_EQ(link.endpoint.nextPacket(&p, 0), 16);
    EXPECT_EQ(p.type(), 33);
    EXPECT_EQ(p.readU32(0), 77u);
    // And the next packet starts cleanly.
    link.push(Wire{.type = 3}.bytes());
    EXPECT_EQ(link.endpoint.nextPacket(&p, 1), 12);
}

TEST(PacketTransport, PayloadThatTimesOutPartWayIsKept) {
    TcpLink link;
    const auto bytes = Wire{.type = 42, .payload = std::vector<std::uint8_t>(100, 1)}.bytes();
    // 40 bytes are the full header and 28 of the 100 payload bytes, so the wait that runs out is
    // the one for the payload.
    link.push({bytes.begin(), bytes.begin() + 40});
    sPacket p;
    EXPECT_EQ(link.endpoint.nextPacket(&p, 1), 0) << "payload budget ran out";
    link.push({bytes.begin() + 40, bytes.end()});
    // 112 is 12 + 100: the bytes read before the time-out count towards the packet, and the second
    // call resumes it instead of reading a new header.
    EXPECT_EQ(link.endpoint.nextPacket(&p, 1), 112);
}

TEST(PacketTransport, PeerClosingMidPacketEndsTheLink) {
    struct Case {
        std::size_t sent;
        const char* what;
    };
    // With a 12-byte header, 5 bytes stop inside it, while 20 bytes leave 8 of the 50 payload
    // bytes.
    const Case cases[] = {{5, "inside the header"}, {20, "inside the payload"}};
    for (const auto& c : cases) {
        TcpLink link;
        const auto bytes = Wire{.type = 42, .payload = std::vector<std::uint8_t>(50, 1)}.bytes();
        link.push({bytes.begin(), bytes.begin() + static_cast<long>(c.sent)});
        // The bytes already written are still delivered before the end of the stream, so the
        // endpoint meets the close part way through the packet.
        link.server.reset();
        sPacket p;
        EXPECT_EQ(link.endpoint.nextPacket(&p, 1), -3) << c.what;
        // A later call must fail too, but its exact code is left open.
        EXPECT_EQ(link.endpoint.nextPacket(&p, 1) < 0, true) << c.what;
    }
    TcpLink link;
    link.push({0x0A, 0x0B});
    link.server.reset();
    sPacket p;
    EXPECT_EQ(link.endpoint.nextPacket(&p, 1), -3);
    EXPECT_EQ(link.endpoint.descriptor(), -1) << "a close during the header closes the endpoint";
}

TEST(PacketTransport, NonBlockingReceiveTellsClosedFromNoDataYet) {
    TcpLink link;
    sPacket p;
    // Starts as true so that the check below proves the call itself cleared it.
    bool complete = true;
    EXPECT_EQ(link.endpoint.nextPacketNB(&p, complete), 0);
    EXPECT_FALSE(complete);
    const auto bytes = Wire{.type = 41, .payload = {1, 2, 3, 4}}.bytes();
    // The header and 2 of the 4 payload bytes.
    link.push({bytes.begin(), bytes.begin() + 14});
    std::this_thread::sleep_for(50ms);
    // The result counts the bytes held so far, 14 and then 16 rather than 2 for the second part,
    // so a caller needs the flag to know when the packet is whole.
    EXPECT_EQ(link.endpoint.nextPacketNB(&p, complete), 14);
    EXPECT_FALSE(complete);
    link.push({bytes.begin() + 14, bytes.end()});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(link.endpoint.nextPacketNB(&p, complete), 16);
    EXPECT_TRUE(complete);

    sPacket bad;
    link.push(Wire{.type = 102}.bytes());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(link.endpoint.nextPacketNB(&bad, complete), -1) << "type above 101";

    sPacket next;
    link.server.reset();
    std::this_thread::sleep_for(50ms);
    // -3 sets a closed peer apart from the 0 that means no data yet.
    EXPECT_EQ(link.endpoint.nextPacketNB(&next, complete), -3) << "peer closed";
}

// An endpoint talking UDP to a fake server, and a stranger on another loopback socket.
struct UdpLink {
    net_test::Fd server = net_test::udp_peer();
    cprotocol endpoint;
    // Filled from the source address of the hello: the server cannot address the endpoint until a
    // datagram has come from it.
    sockaddr_storage client{};

    UdpLink() {
        EXPECT_EQ(endpoint.connectUDP("127.0.0.1", net_test::local_port(server.get())), 0);
        sPacket hello;
        hello.setType(3);
        hello.setLength(0);
        endpoint.send(&hello);
        // Receiving the hello also takes it off the server's queue.
        EXPECT_TRUE(net_test::receive_packet(server.get(), &client).has_value());
    }
};

TEST(PacketTransport, DatagramsAreCheckedForSizeAndSender) {
    UdpLink link;
    EXPECT_TRUE(link.endpoint.isUDP());
    sPacket p;
    net_test::send_to(link.server.get(), link.client,
                      Wire{.type = 0, .payload = net_test::le32(1)}.bytes());
    EXPECT_EQ(link.endpoint.nextPacket(&p, 1), 16);

    // 12 + 8 bytes are sent, but the header announces 4, which would make 16. A datagram's size
    // must match its header exactly.
    auto twenty = Wire{.type = 0, .payload = std::vector<std::uint8_t>(8, 0), .length = 4}.bytes();
    net_test::send_to(link.server.get(), link.client, twenty);
    EXPECT_EQ(link.endpoint.nextPacket(&p, 1), -2) << "20 bytes whose length says 4";
    net_test::send_to(link.server.get(), link.client, {0x0A, 0x0B, 0});
    EXPECT_EQ(link.endpoint.nextPacket(&p, 1), -2) << "shorter than a header";

    // 127.0.0.2 is another address of the loopback network.
    net_test::Fd stranger(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The port stays 0, so the system picks a free one; the address is what makes this sender a
    // stranger.
    sockaddr_in other{};
    other.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &other.sin_addr);
    ASSERT_EQ(::bind(stranger.get(), reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
    net_test::send_to(stranger.get(), link.client,
                      Wire{.type = 0, .payload = net_test::le32(1)}.bytes());
    // -4 marks a wrong sender, apart from the -2 of a malformed datagram.
    EXPECT_EQ(link.endpoint.nextPacket(&p, 1), -4);

    // The same address from another port passes: the protocol compares addresses only.
    const auto second = net_test::udp_peer();
    net_test::send_to(second.get(), link.client,
                      Wire{.type = 0, .payload = net_test::le32(1)}.bytes());
    EXPECT_EQ(link.endpoint.nextPacket(&p, 1), 16);
    // Rejected datagrams were consumed as well, so none is left to be returned here.
    EXPECT_EQ(link.endpoint.nextPacket(&p, 0), 0) << "nothing more";
}

// A peer checked by port too: its own port passes, another port of its address is a
// stranger's, and neither a stranger's datagram nor several end a wait for the peer.
TEST(PacketTransport, PeerPortCheckDropsOtherPortsWithoutEndingTheWait) {
    UdpLink link;
    link.endpoint.setCheckPeerPort(true);
    const auto other_port = net_test::udp_peer();
    const auto packet = Wire{.type = 0, .payload = net_test::le32(1)}.bytes();
    sPacket p;
    net_test::send_to(link.server.get(), link.client, packet);
    EXPECT_EQ(link.endpoint.nextPacket(&p, 1), 16) << "the peer's own port";
    net_test::send_to(other_port.get(), link.client, packet);
    // Without the port check this same kind of datagram is accepted with 16, as the test above
    // shows.
    EXPECT_EQ(link.endpoint.nextPacket(&p, 1), -4) << "the peer's address, another port";

    std::thread late([&] {
        for (int i = 0; i < 3; ++i) {
            net_test::send_to(other_port.get(), link.client, packet);
        }
        std::this_thread::sleep_for(100ms);
        net_test::send_to(link.server.get(), link.client,
                          Wire{.type = 5, .payload = net_test::le32(7)}.bytes());
    });
    // Unlike nextPacket, which returns -4 for a stranger, this call goes on waiting. The peer's
    // packet comes after about 100 ms, well inside the 2 s.
    EXPECT_EQ(link.endpoint.recvFromPeer(&p, 2s), 16);
    EXPECT_EQ(p.type(), 5) << "the peer's packet after the strangers'";
    // The thread uses locals by reference and must be joined before they go; destroying a joinable
    // std::thread ends the program.
    late.join();

    net_test::send_to(other_port.get(), link.client, packet);
    const auto start = std::chrono::steady_clock::now();
    // A stranger alone gives the time-out result 0, not -4.
    EXPECT_EQ(link.endpoint.recvFromPeer(&p, 200ms), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms) << "the wait ran to its end";
}

// An endpoint another thread sends on keeps its descriptor when the peer closes, so only its
// owner closes it; by default the receive closes it.
TEST(PacketTransport, PeerCloseLeavesTheSocketToTheOwnerWhenAsked) {
    for (const bool keep : {false, true}) {
        TcpLink link;
        link.endpoint.setKeepSocketOnPeerClose(keep);
        link.server.reset();
        sPacket p;
        EXPECT_EQ(link.endpoint.nextPacket(&p, 1), -3) << keep;
        EXPECT_EQ(link.endpoint.descriptor() >= 0, keep) << keep;
        // When keep is false the receive has already closed the socket, so this also covers
        // disconnecting twice.
        link.endpoint.disconnect();
        EXPECT_EQ(link.endpoint.descriptor(), -1);
    }
}

TEST(PacketTransport, ServerRoleTakesTheSenderAsItsPeer) {
    cprotocol server;
    // Port 0 lets the system choose, and getsockname below reads the choice back.
    ASSERT_EQ(server.createServer(PROTO_MODE::UDP, 0), 0);
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(server.descriptor(), reinterpret_cast<sockaddr*>(&local), &length);
    const std::uint16_t port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    const auto client = net_test::udp_peer();
    net_test::send_to(client.get(), net_test::loopback4(port), Wire{.type = 3}.bytes());
    sPacket p;
    EXPECT_EQ(server.nextPacket(&p, 1), 12);
    // A substring search also accepts an IPv4 address written in its IPv6-mapped form.
    EXPECT_NE(server.getLastAddr().find("127.0.0.1"), std::string::npos);
    // No peer was ever set: the answer goes to the sender of the last packet. 17 is the header and
    // 5 payload bytes.
    EXPECT_EQ(server.sendOK(), 17);
    sockaddr_storage from{};
    const auto answer = net_test::receive_packet(client.get(), &from);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->type, PT_RESULT);
}

TEST(PacketTransport, HttpModeRefusesEverySend) {
    cprotocol endpoint;
    endpoint.setMode(PROTO_MODE::HTTP);
    sPacket p;
    // Caught by hand instead of with EXPECT_THROW so that the message can be compared too.
    try {
        endpoint.send_packet(p);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "HTTP mode is no longer supported!");
    }
}

TEST(PacketTransport, DisconnectKeepsSessionAndStatistics) {
    UdpLink link;
    link.endpoint.setSessionId(99);
    sPacket stats;
    stats.setType(PT_STATS);
    stats.setLength(8);
    stats.writeU32(0, 5);
    stats.writeU32(4, 6);
    // Called for its effect: it takes the two numbers from the packet, which statsA and statsB
    // must still return after the disconnect.
    EXPECT_TRUE(link.endpoint.isOK(&stats));
    std::array<AC, 1> ac{};
    // Sent before the disconnect, so the zeros expected below come from an endpoint that has been
    // used.
    EXPECT_EQ(link.endpoint.send_ac_data(ac, ctimestamp(1, 0, 1)), 1);
    link.endpoint.disconnect();
    EXPECT_EQ(link.endpoint.sessionId(), 99u);
    EXPECT_EQ(link.endpoint.statsA(), 5u);
    EXPECT_EQ(link.endpoint.statsB(), 6u);
    // The link was UDP, so TCP here means that the mode went back to its default while session and
    // statistics stayed.
    EXPECT_EQ(link.endpoint.mode(), PROTO_MODE::TCP);
    EXPECT_EQ(link.endpoint.acSequence(), 0u);
    EXPECT_EQ(link.endpoint.acSent(), 0u);
    EXPECT_FALSE(link.endpoint.udpPermitted());
    EXPECT_EQ(link.endpoint.descriptor(), -1);
}

}  // namespace
