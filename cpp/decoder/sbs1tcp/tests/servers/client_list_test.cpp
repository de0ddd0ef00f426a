// The client list of a server: slots, removal and sends, over socket pairs.
#include <sys/socket.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/local_server_support.h"

namespace {

using namespace local_server_test;
using kivo::decoder::network_add_socket;
using kivo::decoder::network_broadcast;
using kivo::decoder::network_del_socket;
using kivo::decoder::sListenParams;

// A connected pair: the server's end goes into the list, the test keeps the peer.
struct Pair {
    int server_end = -1;
    net_test::Fd peer;
};

Pair make_pair() {
    std::array<int, 2> fds{};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()), 0);
    return {fds[0], net_test::Fd(fds[1])};
}

TEST(ClientList, SixClientsAtMostAndRemovalMovesTheLastIntoTheGap) {
    sListenParams server{"raw", 0};
    std::vector<Pair> pairs;
    for (int i = 0; i < 7; ++i) {
        pairs.push_back(make_pair());
    }
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(network_add_socket(&server, pairs[i].server_end), i + 1);
    }
    EXPECT_EQ(network_add_socket(&server, pairs[6].server_end), -1);
    ::close(pairs[6].server_end);  // a refused socket stays the caller's
    EXPECT_EQ(server.count.load(), 6);

    // Down to three, then remove index 0: index 2's client moves into slot 0.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(network_del_socket(&server, 5 - i), 0);
    }
    EXPECT_EQ(network_del_socket(&server, 0), 0);
    EXPECT_EQ(server.count.load(), 2);
    EXPECT_EQ(server.clients[0], pairs[2].server_end);
    EXPECT_EQ(server.clients[1], pairs[1].server_end);
    EXPECT_EQ(server.clients[2], -1);
    EXPECT_EQ(network_del_socket(&server, 2), -1) << "no client there";

    EXPECT_TRUE(closed_by_peer(pairs[0].peer.get())) << "a removed client is closed";
    network_broadcast("x", 1, &server);
    for (const int i : {1, 2}) {
        EXPECT_EQ(receive(pairs[i].peer.get(), 1), "x") << "client " << i;
    }
    kivo::decoder::network_remove_all_clients(&server);
    EXPECT_EQ(server.count.load(), 0);
}

// A send that fails removes the client, and the client that moves into its slot still gets
// the same buffer.
TEST(ClientList, FailedSendRemovesTheClientAndTheMovedOneStillGetsTheBuffer) {
    sListenParams server{"bs", 0};
    std::vector<Pair> pairs;
    for (int i = 0; i < 3; ++i) {
        pairs.push_back(make_pair());
        network_add_socket(&server, pairs[i].server_end);
    }
    pairs[0].peer.reset();
    network_broadcast("line\r\n", 6, &server);
    EXPECT_EQ(server.count.load(), 2);
    EXPECT_EQ(server.clients[0], pairs[2].server_end);
    EXPECT_EQ(receive(pairs[1].peer.get(), 6), "line\r\n");
    EXPECT_EQ(receive(pairs[2].peer.get(), 6), "line\r\n");
    kivo::decoder::network_remove_all_clients(&server);
}

TEST(ClientList, NoClientNoSend) {
    sListenParams server{"bs", 0};
    EXPECT_EQ(network_broadcast("x", 1, &server), 0);
    EXPECT_EQ(server.count.load(), 0);
}

}  // namespace
