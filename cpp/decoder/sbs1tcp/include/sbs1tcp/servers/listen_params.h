// A local TCP server's record: its port, its clients and their unsent bytes.

#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <libcommon/csync.h>

namespace kivo::decoder {

// Bytes a client's socket did not take yet, in order; the front is sent first.
class ClientBacklog {
public:
    bool empty() const { return m_head == m_bytes.size(); }
    std::size_t size() const { return m_bytes.size() - m_head; }
    const std::uint8_t* data() const { return m_bytes.data() + m_head; }
    void append(const std::uint8_t* bytes, std::size_t count);
    void consume(std::size_t count);
    // Forgets the bytes and gives their memory back.
    void release();

private:
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_head = 0;
};

// Wakes a server thread from its poll() when a client's backlog fills from empty. The
// descriptor lives as long as the server record, so a sender never writes to a closed one.
class ServerWake {
public:
    ServerWake();
    ~ServerWake();
    ServerWake(const ServerWake&) = delete;
    ServerWake& operator=(const ServerWake&) = delete;

    void notify() const noexcept;
    void drain() const noexcept;
    int fd() const noexcept { return m_fd; }

private:
    int m_fd = -1;
};

// One local TCP server: its name for log lines, its port and its clients. The receiver
// configuration step chooses the ports; the server threads keep the client lists.
//
// Sends never block the producing thread: what a client's socket does not take goes to its
// backlog, which the server thread writes out as the socket drains, and a client whose
// backlog would pass the limit is dropped. Slots below `count` hold clients; the client lists
// and backlogs of all servers are guarded by g_network_lock, while `count` may be read
// without it to learn that there is no client.
struct sListenParams {
    static constexpr int kMaxClients = 6;
    static constexpr std::size_t kDefaultBacklogLimit = 64 * 1024;

    const char* name;
    std::uint16_t port;
    std::array<int, kMaxClients> clients{-1, -1, -1, -1, -1, -1};
    std::atomic<int> count{0};

    std::array<ClientBacklog, kMaxClients> backlogs{};
    std::array<std::string, kMaxClients> peers{};  // "address:port", for log lines
    std::size_t backlog_limit = kDefaultBacklogLimit;
    ServerWake wake{};
    // send() calls made to the clients, so tests can see how the bytes went out.
    std::atomic<std::uint64_t> send_calls{0};
};

// Guards the client lists and backlogs of the three servers. Nothing else is locked while it
// is held; the aircraft table's lock may be held when it is taken.
extern csync g_network_lock;

}  // namespace kivo::decoder
