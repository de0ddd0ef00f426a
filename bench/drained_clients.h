// Clients at the far end of socket pairs, drained by one thread, for the benches of local output.

#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include <sbs1tcp/servers/local_servers.h>

namespace bench_support {

// Clients at the far end of socket pairs, read by one thread as fast as they are written.
class DrainedClients {
public:
    DrainedClients(kivo::decoder::sListenParams& server, int count) : m_server(server) {
        for (int i = 0; i < count; ++i) {
            std::array<int, 2> fds{};
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data());
            kivo::decoder::network_add_socket(&m_server, fds[0]);
            m_peers.push_back({fds[1], POLLIN, 0});
        }
        m_reader = std::thread([this] {
            char buffer[65536];
            while (!m_done.load()) {
                if (::poll(m_peers.data(), m_peers.size(), 10) <= 0) {
                    continue;
                }
                for (const auto& peer : m_peers) {
                    if (peer.revents != 0) {
                        [[maybe_unused]] const ssize_t n = ::read(peer.fd, buffer, sizeof buffer);
                    }
                }
            }
        });
    }
    ~DrainedClients() {
        m_done = true;
        m_reader.join();
        kivo::decoder::network_remove_all_clients(&m_server);
        for (const auto& peer : m_peers) {
            ::close(peer.fd);
        }
    }
    DrainedClients(const DrainedClients&) = delete;
    DrainedClients& operator=(const DrainedClients&) = delete;

private:
    kivo::decoder::sListenParams& m_server;
    std::vector<pollfd> m_peers;
    std::atomic<bool> m_done{false};
    std::thread m_reader;
};

}  // namespace bench_support
