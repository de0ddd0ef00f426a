#pragma once

// TCP and UDP sockets with stoppable waits.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "libcommon/csync.h"
#include "libcommon/dns_resolve.h"

namespace kivo::libcommon {
class StopSignal;
}

// The owner of one TCP or UDP socket descriptor. Descriptors are made close-on-exec, sends never
// raise SIGPIPE and finish short writes, and every wait is a poll() that a stop signal ends.
class csocket {
public:
    enum class ST : int { NONE = 0, TCP = 1, UDP = 2 };

    explicit csocket(ST type = ST::NONE) : m_type(type) {}
    ~csocket();
    csocket(const csocket&) = delete;
    csocket& operator=(const csocket&) = delete;

    void close();
    // Close any descriptor and make a socket of the family; TCP sockets get TCP_NODELAY.
    int makeTCP(int family);
    int makeUDP(int family);
    int allow_both_ip_versions();
    int assign(int fd, bool tcp, bool connected);
    // Forgets the descriptor without closing it; type and connected flag stay.
    int leave();
    int getpeer(sockaddr_storage* out) const;
    bool isconnected() const { return m_connected == 1; }

    // TCP only. `send` writes all of `length` (a short write is continued); `recv` is one read,
    // which with `dont_wait` does not block.
    int send(const void* data, unsigned length);
    int recv(void* data, unsigned length, bool dont_wait = false);
    // UDP only: one datagram. `recvfrom` reports a datagram's full size even when it was longer
    // than `length` (the rest is dropped).
    int sendto(const void* data, unsigned length, const sockaddr_storage* to);
    int recvfrom(void* data, unsigned length, sockaddr_storage* from, bool dont_wait = false);

    // Waits up to `timeout` for something to read (an error or a hang-up counts): 1 ready, 0 timed
    // out, -1 failed or stopped.
    int wait_readable(std::chrono::milliseconds timeout) const;

    int bind(const char* address, std::uint16_t port);

    // Time-out 0: no limit of its own (the kernel's, or a stop request, end the attempt).
    int connect(const util::ResolvedAddress& address, std::uint16_t port, unsigned timeout_seconds);
    int connect(const util::ResolvedAddress& address, std::uint16_t port,
                std::chrono::milliseconds timeout);
    int connect(const char* host, std::uint16_t port, unsigned timeout_seconds);
    int connect(const char* host, std::uint16_t port, std::chrono::milliseconds timeout);
    static int sconnect(const char* host, std::uint16_t port, int fd, unsigned timeout_seconds,
                        const kivo::libcommon::StopSignal* stop = nullptr);

    // The host's first address; a stop request ends the look-up at once.
    static util::ResolvedAddress resolve(const char* host,
                                         const kivo::libcommon::StopSignal* stop = nullptr);
    static std::string addr2str(sockaddr_storage* address);
    static void toggle_sys_resolve(bool only_sys) { c_resolve_only_sys = only_sys; }

    // Waits and look-ups of this socket end when `stop` fires; it must outlive the socket.
    void setStopSignal(const kivo::libcommon::StopSignal* stop) { m_stop = stop; }
    const kivo::libcommon::StopSignal* stopSignal() const { return m_stop; }

    int descriptor() const { return m_fd; }
    ST type() const { return m_type; }

    static std::atomic<bool> c_resolve_only_sys;
    static csync c_resolve_lock;

private:
    int m_fd = -1;
    int m_connected = 0;
    ST m_type = ST::NONE;
    const kivo::libcommon::StopSignal* m_stop = nullptr;
};
