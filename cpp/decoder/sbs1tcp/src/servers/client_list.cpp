// The client lists of the local servers and the sends to their clients.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <sbs1tcp/servers/local_servers.h>
#include <sbs1tcp/settings/receiver_globals.h>

#include "servers/server_loop.h"

namespace kivo::decoder {

// Guards the clients, peers and backlogs of the servers. The functions ending in _locked do not
// take it themselves: their caller must hold it.
csync g_network_lock{"network"};

void ClientBacklog::append(const std::uint8_t* bytes, std::size_t count) {
    // Sent bytes are dropped here, not on every consume, so each byte moves at most once.
    if (m_head > 0 && m_head >= m_bytes.size() / 2) {
        // Moves the unsent tail to the front. With 1000 bytes stored and 600 sent, 400 move; with
        // only 400 sent, nothing moves yet.
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_head));
        m_head = 0;
    }
    m_bytes.insert(m_bytes.end(), bytes, bytes + count);
}

void ClientBacklog::consume(std::size_t count) {
    // Clamped to size(), so a count that is too large empties the backlog instead of pushing the
    // head past the end.
    m_head += count < size() ? count : size();
    if (empty()) {
        m_bytes.clear();
        m_head = 0;
    }
}

void ClientBacklog::release() {
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity for a
    // slot that may stay unused.
    std::vector<std::uint8_t>().swap(m_bytes);
    m_head = 0;
}

// Non-blocking, so drain() returns at once when nothing was notified. If the descriptor cannot be
// made, notify() and drain() do nothing.
ServerWake::ServerWake() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ServerWake::~ServerWake() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void ServerWake::notify() const noexcept {
    if (m_fd >= 0) {
        const std::uint64_t one = 1;
        // The result can be ignored: a write that would block means the counter is full, so the
        // descriptor is readable already.
        [[maybe_unused]] const ssize_t written = ::write(m_fd, &one, sizeof one);
    }
}

void ServerWake::drain() const noexcept {
    if (m_fd >= 0) {
        std::uint64_t count = 0;
        // One read resets the whole counter, so several notifies before it cost a single wake-up.
        [[maybe_unused]] const ssize_t got = ::read(m_fd, &count, sizeof count);
    }
}

namespace {

using Lock = std::lock_guard<csync>;

// "kept" covers bytes that were sent and bytes that were queued; the other two make the caller
// remove the client.
enum class Delivery { kept, failed, overflow };

// What the socket took without waiting: 0 when it is full, -1 when it failed.
ssize_t send_now(sListenParams& server, int fd, const std::uint8_t* bytes, std::size_t count) {
    for (;;) {
        server.send_calls.fetch_add(1, std::memory_order_relaxed);
        // Without MSG_NOSIGNAL a closed peer could end the process by SIGPIPE. MSG_DONTWAIT is
        // needed because accepted sockets are left blocking and the callers hold the lock.
        const ssize_t sent = ::send(fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            return sent;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

// Writes out as much of the client's backlog as its socket takes; false when it failed.
bool flush_locked(sListenParams& server, int index) {
    ClientBacklog& backlog = server.backlogs[index];
    while (!backlog.empty()) {
        const ssize_t sent =
            send_now(server, server.clients[index], backlog.data(), backlog.size());
        if (sent < 0) {
            return false;
        }
        // A full socket is no failure: the rest stays queued until the server thread sees POLLOUT.
        if (sent == 0) {
            break;
        }
        backlog.consume(static_cast<std::size_t>(sent));
    }
    return true;
}

// Sends the old backlog first, then the new bytes, and queues what the socket did not take. If it
// takes 300 of 500 bytes, the last 200 are queued.
Delivery deliver_locked(sListenParams& server, int index, const std::uint8_t* bytes,
                        std::size_t count, bool& backlog_started) {
    ClientBacklog& backlog = server.backlogs[index];
    if (!backlog.empty() && !flush_locked(server, index)) {
        return Delivery::failed;
    }
    std::size_t sent = 0;
    // New bytes go straight to the socket only when nothing older waits, otherwise they would
    // overtake the backlog in the stream.
    if (backlog.empty()) {
        const ssize_t taken = send_now(server, server.clients[index], bytes, count);
        if (taken < 0) {
            return Delivery::failed;
        }
        sent = static_cast<std::size_t>(taken);
    }
    if (sent == count) {
        return Delivery::kept;
    }
    const std::size_t rest = count - sent;
    // Checked before the append, so the backlog never grows past the limit here. A backlog that
    // lands exactly on the limit is still kept.
    if (backlog.size() + rest > server.backlog_limit) {
        return Delivery::overflow;
    }
    // Must be read before the append, while an empty backlog still shows that queueing starts now.
    // Once set, it stays set for the other clients of the same broadcast.
    backlog_started = backlog_started || backlog.empty();
    backlog.append(bytes + sent, rest);
    return Delivery::kept;
}

enum class Removal { disconnected, backlog_full };

void remove_locked(sListenParams& server, int index, Removal why) {
    // Both the count after the removal and the index of the last client, which fills the gap.
    const int left = server.count.load() - 1;
    ::close(server.clients[index]);
    if (why == Removal::backlog_full) {
        std::printf("[%s][w]Client %s dropped: it does not read fast enough, %d left\n",
                    server.name, server.peers[index].c_str(), left);
    } else {
        std::printf("[%s][i]Client disconnected, %d left\n", server.name, left);
    }
    // Keeps the used slots contiguous without keeping their order: removing index 0 of three
    // clients moves client 2 into slot 0. The swaps exchange buffers rather than copy queued
    // bytes.
    if (index != left) {
        server.clients[index] = server.clients[left];
        std::swap(server.backlogs[index], server.backlogs[left]);
        std::swap(server.peers[index], server.peers[left]);
    }
    server.clients[left] = -1;
    server.backlogs[left].release();
    server.peers[left].clear();
    server.count.store(left);
}

int find_locked(const sListenParams& server, int fd) {
    for (int i = 0; i < server.count.load(); ++i) {
        if (server.clients[i] == fd) {
            return i;
        }
    }
    return -1;
}

}  // namespace

int network_add_socket(sListenParams* server, int socket) {
    // Looked up before the lock is taken, so other threads do not wait for it.
    std::string peer = servers::peer_text(socket);
    const Lock lock(g_network_lock);
    const int count = server->count.load();
    // On a full list the socket is neither stored nor closed: it stays the caller's to close.
    if (count >= sListenParams::kMaxClients) {
        return -1;
    }
    server->clients[count] = socket;
    server->peers[count] = std::move(peer);
    // Raised after the slot is filled. The return value is the new number of clients, not the
    // index of the new one.
    server->count.store(count + 1);
    return count + 1;
}

int network_del_socket(sListenParams* server, int index) {
    const Lock lock(g_network_lock);
    if (index < 0 || index >= server->count.load()) {
        return -1;
    }
    remove_locked(*server, index, Removal::disconnected);
    return 0;
}

void network_remove_all_clients(sListenParams* server) {
    // Slot 0 is refilled from the end after each removal, so taking it repeatedly empties the
    // list. The lock is taken anew for each client.
    while (server->count.load() > 0) {
        network_del_socket(server, 0);
    }
}

int network_broadcast(const void* data, unsigned length, sListenParams* server) {
    if (server->count.load() == 0 || length == 0) {
        return 0;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    bool backlog_started = false;
    {
        const Lock lock(g_network_lock);
        for (int i = 0; i < server->count.load();) {
            switch (deliver_locked(*server, i, bytes, length, backlog_started)) {
                case Delivery::kept:
                    ++i;
                    break;
                case Delivery::failed:  // the last client moved into slot i: send to it next
                    remove_locked(*server, i, Removal::disconnected);
                    break;
                case Delivery::overflow:
                    remove_locked(*server, i, Removal::backlog_full);
                    break;
            }
        }
    }
    // The server thread's current poll set has no POLLOUT entry for such a client, so it must wake
    // and build a new one. Done after the lock is released, so that the woken thread does not run
    // into it.
    if (backlog_started) {
        server->wake.notify();
    }
    return 0;
}

namespace {

// Far more than one receiver read makes, and well below a client's backlog limit.
constexpr std::size_t kRawBatchBytes = 16 * 1024;

// The raw bytes of the current receiver read; the reader thread's alone.
std::vector<std::uint8_t>& raw_batch() {
    static std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> reserved;
        reserved.reserve(kRawBatchBytes);
        return reserved;
    }();
    return bytes;
}

}  // namespace

void network_send_raw_data(const void* data, unsigned length) {
    if (g_raw_server_params.count.load() == 0) {
        return;
    }
    std::vector<std::uint8_t>& batch = raw_batch();
    // Flushing first keeps the batch within its reserve unless one piece alone is larger. With
    // 16000 bytes held and 500 more coming, 16500 exceeds 16384, so the 16000 go out and the 500
    // start a new batch.
    if (!batch.empty() && batch.size() + length > kRawBatchBytes) {
        network_flush_raw_data();
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    batch.insert(batch.end(), bytes, bytes + length);
}

void network_flush_raw_data() {
    std::vector<std::uint8_t>& batch = raw_batch();
    if (batch.empty()) {
        return;
    }
    network_broadcast(batch.data(), static_cast<unsigned>(batch.size()), &g_raw_server_params);
    // Keeps the capacity, so the next receiver read needs no new allocation.
    batch.clear();
}

namespace servers {

void add_client_polls(sListenParams& server, short events, std::vector<pollfd>& polls) {
    const Lock lock(g_network_lock);
    for (int i = 0; i < server.count.load(); ++i) {
        if (events != 0) {
            polls.push_back({server.clients[i], events, 0});
        } else if (!server.backlogs[i].empty()) {
            polls.push_back({server.clients[i], POLLOUT, 0});
        }
    }
}

void service_client(sListenParams& server, const pollfd& poll) {
    if (poll.revents == 0) {
        return;
    }
    const Lock lock(g_network_lock);
    // A client removed since the poll set was made is no longer in the list: only this
    // thread adds clients, so a descriptor number found here is the polled client.
    const int index = find_locked(server, poll.fd);
    if (index < 0) {
        return;
    }
    bool alive = true;
    // Tests the events asked for, not those returned: they tell a backlog entry from one of the
    // multiplexer's reading entries.
    if ((poll.events & POLLOUT) != 0) {
        alive = flush_locked(server, index);
    } else {
        // Read only to learn of a close; what a client sends is not used. One bounded read
        // per wake-up, so a client that floods cannot hold the lock.
        std::uint8_t scratch[1024];
        const ssize_t got = ::recv(poll.fd, scratch, sizeof scratch, MSG_DONTWAIT);
        // A result of 0 is the peer's orderly close. Having nothing to read, or being interrupted,
        // leaves the client in the list.
        alive = got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
    }
    if (!alive || (poll.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        remove_locked(server, index, Removal::disconnected);
    }
}

}  // namespace servers

}  // namespace kivo::decoder
