// Transport of the packet protocol: opening the link, sending packets, receiving them whole.
#include "libcommon/cprotocol.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "fd_wait.h"
#include "libcommon/net_address.h"
#include "libcommon/stop_signal.h"

namespace {

using libcommon_impl::time_left;
using libcommon_impl::wait_fd;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Largest packet as it travels, header plus full payload. The stack buffers in send() and
// recvDatagram() have this size, so each length must be checked against it, or against
// kMaxPayload, before it is used on them.
constexpr std::size_t kMaxWire = sPacket::kHeaderSize + sPacket::kMaxPayload;

// A UDP socket can be made for the address and the system has a route to it (a UDP connect on a
// scratch socket sends nothing), so an IPv6 address without an IPv6 route lets IPv4 be tried.
bool routable(const sockaddr_storage& remote) {
    const int probe = ::socket(remote.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (probe < 0) {
        return false;
    }
    const socklen_t length =
        remote.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    const bool ok = ::connect(probe, reinterpret_cast<const sockaddr*>(&remote), length) == 0;
    ::close(probe);
    return ok;
}

// The port stays in network byte order, which is enough because it is only compared with another
// port read the same way. A family other than IPv4 or IPv6 gives 0.
std::uint16_t port_of(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET6) {
        return reinterpret_cast<const sockaddr_in6&>(address).sin6_port;
    }
    return address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                                        : 0;
}

bool same_port(const sockaddr_storage& a, const sockaddr_storage& b) {
    return port_of(a) == port_of(b);
}

}  // namespace

// Kept in two places: m_stop ends the waits and name lookups made here, the socket's copy serves
// its own calls. Only the pointer is stored, so the signal must outlive its use by this object.
void cprotocol::setStopSignal(const kivo::libcommon::StopSignal* stop) {
    m_stop = stop;
    m_socket.setStopSignal(stop);
}

// Must run straight after the failing call, before anything else can change errno. A success
// leaves the previous m_last_errno in place, so that value means something only while
// m_last_result is negative.
int cprotocol::remember(int result) {
    if (result < 0) {
        m_last_errno = errno;
    }
    m_last_result = result;
    return result;
}

// Returns the link to an unconnected TCP state. The half-received packet has to go too, or its
// bytes would be joined to the first ones of the next connection. Role, session, trunk ids and
// byte counters are kept.
void cprotocol::resetLink() {
    m_socket.close();
    m_mode = PROTO_MODE::TCP;
    m_remote = {};
    m_udp_permitted = false;
    m_ac_sequence = 0;
    m_ac_sent = 0;
    m_partial = sPacket{};
}

void cprotocol::disconnect() {
    resetLink();
}

// Progress on a partial packet belongs to the previous descriptor, so it is dropped even if the
// assignment then fails; the mode changes only on success. The role is not touched and has to be
// set through changeRole().
int cprotocol::assign(int fd, PROTO_MODE mode) {
    const bool tcp = mode == PROTO_MODE::TCP;
    m_partial = sPacket{};
    if (m_socket.assign(fd, tcp, tcp) != 0) {
        return -1;
    }
    m_mode = mode;
    return 0;
}

int cprotocol::release() {
    m_partial = sPacket{};
    return m_socket.leave();
}

int cprotocol::changeRole(PROTO_ROLE role) {
    m_role = role;
    return 0;
}

int cprotocol::createServer(PROTO_MODE mode, std::uint16_t port) {
    m_mode = mode;
    m_role = PROTO_ROLE::SERVER;
    const bool tcp = mode == PROTO_MODE::TCP;
    auto make = [&](int family) {
        return tcp ? m_socket.makeTCP(family) : m_socket.makeUDP(family);
    };
    int family = AF_INET6;
    // One IPv6 socket that also accepts IPv4 is preferred. If the system can't create it or
    // refuses to serve both versions on it, a plain IPv4 socket is made instead, and family
    // records which address layout bind() needs.
    if (make(AF_INET6) < 0 || m_socket.allow_both_ip_versions() != 0) {
        family = AF_INET;
        if (make(AF_INET) < 0) {
            return remember(-1);
        }
    }
    const int fd = m_socket.descriptor();
    // Address reuse has to be set before bind(); it lets a restarted server take its port again
    // while old connections are still in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (mode == PROTO_MODE::UDP) {
        ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    // Zeroed storage leaves the address part as the wildcard, so the server listens on all local
    // interfaces; only family and port need filling in.
    sockaddr_storage local{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&local);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&local);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), length) != 0 ||
        (tcp && ::listen(fd, 5) != 0)) {
        // The error is recorded before the socket is closed, because closing may overwrite the
        // errno left by bind() or listen().
        remember(-1);
        m_socket.close();
        return -1;
    }
    return 0;
}

// The new descriptor belongs to the caller and this object keeps listening. A call in the wrong
// mode or role, or without a socket, returns -1 without touching the last result or errno.
int cprotocol::accept(sockaddr* address, socklen_t* length) {
    if (m_mode != PROTO_MODE::TCP || m_role != PROTO_ROLE::SERVER || m_socket.descriptor() < 0) {
        return -1;
    }
    return remember(::accept4(m_socket.descriptor(), address, length, SOCK_CLOEXEC));
}

int cprotocol::connectTCP(const char* host, std::uint16_t port, char* /*err*/) {
    resetLink();
    if (m_socket.connect(host, port, milliseconds{0}) != 0) {
        remember(-1);
        resetLink();
        return -1;
    }
    m_mode = PROTO_MODE::TCP;
    m_role = PROTO_ROLE::CLIENT;
    return 0;
}

// Opens the UDP socket for the first address that has one and a route, trying the next address
// (the other family) when one fails.
static int open_udp(csocket& socket, const std::vector<util::ResolvedAddress>& addresses,
                    std::uint16_t port, sockaddr_storage& remote) {
    for (const auto& address : addresses) {
        sockaddr_storage candidate{};
        // The tests run in this order so that a socket is made only for an address that has a
        // route. remote is written only after all three succeed, so a failed candidate never
        // reaches the caller.
        if (util::configure_endpoint_address(&candidate, address, port) != 1 ||
            !routable(candidate) || socket.makeUDP(candidate.ss_family) < 0) {
            continue;
        }
        remote = candidate;
        return 0;
    }
    socket.close();
    return -1;
}

// Success means that an address was found, has a route and got a socket. It doesn't show that the
// peer exists or answers, which only a later receive can tell.
int cprotocol::connectUDP(const char* host, std::uint16_t port, char* /*err*/) {
    resetLink();
    const auto addresses = util::get_ips_from_dns(host, 0, m_stop);
    if (open_udp(m_socket, addresses, port, m_remote) != 0) {
        return remember(-1);
    }
    m_mode = PROTO_MODE::UDP;
    m_role = PROTO_ROLE::CLIENT;
    return 0;
}

int cprotocol::connectUDPTrunk(const char* host, std::uint16_t port, std::uint16_t trunk_id,
                               std::uint8_t trunk_sub_id) {
    resetLink();
    const auto addresses = util::get_ips_from_dns(host, 0, m_stop);
    // An unresolved host gives -2 here, apart from the -1 for addresses that can't be used;
    // connectUDP() returns -1 for both.
    if (addresses.empty()) {
        return remember(-2);
    }
    if (open_udp(m_socket, addresses, port, m_remote) != 0) {
        return remember(-1);
    }
    m_trunk_id = trunk_id;
    m_trunk_sub_id = trunk_sub_id;
    m_mode = PROTO_MODE::UDP_TRUNK;
    m_role = PROTO_ROLE::CLIENT;
    return 0;
}

void cprotocol::configure_remote_endpoint(const util::ResolvedAddress& address,
                                          std::uint16_t port) {
    m_remote = {};
    util::configure_endpoint_address(&m_remote, address, port);
}

std::string cprotocol::getLastAddr() const {
    return util::get_printable_address_from_socket(&m_remote);
}

int cprotocol::sendDatagram(const std::uint8_t* bytes, std::size_t size) {
    return m_socket.sendto(bytes, static_cast<unsigned>(size), &m_remote);
}

int cprotocol::send(sPacket* packet) {
    if (m_mode == PROTO_MODE::HTTP) {
        throw std::runtime_error("HTTP mode is no longer supported!");
    }
    // Checked before any copying, since the length sets how many bytes go into the fixed wire
    // buffer. errno is set by hand because no system call failed, and remember() reads it.
    const std::size_t length = packet->length();
    if (length > sPacket::kMaxPayload) {
        errno = EMSGSIZE;
        return remember(-1);
    }
    packet->setMagic(sPacket::kMagic);
    packet->setSession(m_session);
    const std::size_t size = sPacket::kHeaderSize + length;
    // Counted before the send, so the total covers packets handed over for sending, including
    // those whose send then fails.
    m_bytes_out += static_cast<std::uint32_t>(size);
    // Header and payload are joined in one buffer so that a packet leaves as exactly one datagram;
    // two sends would give the receiver two unusable halves.
    std::array<std::uint8_t, kMaxWire> wire;
    std::memcpy(wire.data(), packet->header.data(), sPacket::kHeaderSize);
    std::memcpy(wire.data() + sPacket::kHeaderSize, packet->payload.data(), length);
    if (m_mode == PROTO_MODE::TCP) {
        return remember(m_socket.send(wire.data(), static_cast<unsigned>(size)));
    }
    return remember(sendDatagram(wire.data(), size));
}

// The timeout is in whole seconds: 2 becomes 2000 ms, and a negative value becomes 0, which only
// takes what is already there.
int cprotocol::recv(sPacket* packet, long timeout) {
    return recv_for(packet, milliseconds{std::max(timeout, 0L) * 1000});
}

int cprotocol::recv_for(sPacket* packet, milliseconds timeout) {
    // Wipes the start of the old header, so a packet object reused after a failed or timed-out
    // receive doesn't still begin like the previous packet.
    packet->header[0] = 0;
    packet->header[1] = 0;
    // With m_use_select off the timeout is ignored and the waits below get no time limit.
    const auto limit = m_use_select ? std::optional<milliseconds>(timeout) : std::nullopt;
    // UDP-TRUNK links answer keep-alives too, so every datagram socket is read as datagrams.
    if (m_socket.type() == csocket::ST::UDP) {
        return remember(recvDatagram(packet, limit));
    }
    return remember(recvStream(packet, limit));
}

// Returns the packet size, 0 when nothing came in time, -1 on a socket failure, -2 for an
// oversized datagram and -4 for one from somebody other than the peer; other negative values come
// from the wait or the parser.
int cprotocol::recvDatagram(sPacket* packet, std::optional<milliseconds> timeout) {
    const int fd = m_socket.descriptor();
    if (fd < 0) {
        return -1;
    }
    const int ready = wait_fd(fd, POLLIN, timeout, m_stop);
    if (ready <= 0) {
        return ready;
    }
    std::array<std::uint8_t, kMaxWire> datagram;
    sockaddr_storage from{};
    const int n = m_socket.recvfrom(datagram.data(), datagram.size(), &from, true);
    // poll() can report a datagram that the kernel then drops, for instance over a bad checksum,
    // so finding nothing to read counts as a time-out and not as an error.
    if (n < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    // A stranger's datagram is not even parsed.
    if (m_role == PROTO_ROLE::CLIENT && (!util::are_addresses_same(&m_remote, &from) ||
                                         (m_check_peer_port && !same_port(m_remote, from)))) {
        return -4;
    }
    // n can be the full length of a datagram that was cut to fit the buffer. It must be refused
    // before the span below is built, which would otherwise reach past the array.
    if (static_cast<std::size_t>(n) > datagram.size()) {
        return -2;
    }
    const int size =
        packet::parse_datagram({datagram.data(), static_cast<std::size_t>(n)}, *packet);
    // A server answers whoever sent the last well-formed packet, as sendDatagram() uses m_remote.
    // Datagrams that fail to parse don't redirect the replies.
    if (size > 0 && m_role == PROTO_ROLE::SERVER) {
        m_remote = from;
    }
    return size;
}

// One wait and one read into the packet's gap: bytes read, 0 timed out, -1 failed, -3 the peer
// closed (read of 0) or reset the link.
int cprotocol::readGap(sPacket& p, steady_clock::time_point deadline, bool limited) {
    const auto wait = limited ? std::optional<milliseconds>(time_left(deadline)) : std::nullopt;
    const int ready = wait_fd(m_socket.descriptor(), POLLIN, wait, m_stop);
    if (ready <= 0) {
        return ready;
    }
    const auto gap = packet::stream_gap(p);
    const int n = m_socket.recv(gap.data(), static_cast<unsigned>(gap.size()), true);
    if (n > 0) {
        // The gap covers either the rest of the header or the rest of the payload, never both, so
        // all n bytes belong to one counter. With 3 header bytes missing, a read of 2 leaves a gap
        // of 1.
        if (p.header_received < sPacket::kHeaderSize) {
            p.header_received = static_cast<std::uint16_t>(p.header_received + n);
        } else {
            p.payload_received = static_cast<std::uint16_t>(p.payload_received + n);
        }
        return n;
    }
    if (n == 0) {
        // recvStream() looks at errno after a -3 to tell a close from a reset, so a leftover
        // ECONNRESET must not survive here.
        errno = 0;  // closed, not reset
        return -3;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return limited && time_left(deadline).count() == 0 ? 0 : 1;  // spurious wake-up
    }
    return errno == ECONNRESET ? -3 : -1;
}

int cprotocol::recvStream(sPacket* packet, std::optional<milliseconds> timeout) {
    if (m_socket.type() != csocket::ST::TCP || m_socket.descriptor() < 0) {
        return -1;
    }
    // Bytes are gathered in the member, not in the caller's packet, so a packet cut off by a
    // time-out continues in the next call even if another object is passed. The caller's packet is
    // filled only once everything has arrived.
    sPacket& p = m_partial;
    const bool limited = timeout.has_value();
    const auto header_deadline = steady_clock::now() + timeout.value_or(milliseconds{0});
    while (p.header_received < sPacket::kHeaderSize) {
        const int rc = readGap(p, header_deadline, limited);
        if (rc == -3 && errno != ECONNRESET) {
            // The peer closed: this link is over.
            if (m_keep_socket_on_close) {
                p.clearProgress();
            } else {
                resetLink();
            }
            return -3;
        }
        if (rc <= 0) {
            return rc;  // a time-out keeps what has arrived for the next call
        }
    }
    // Once payload bytes are in, the header has passed this check in an earlier call, so a resumed
    // packet skips it.
    if (p.payload_received == 0 && packet::check_header(p, false) != packet::HeaderCheck::ok) {
        p.clearProgress();
        return -2;
    }
    // The payload gets its own time, restarted on each call, on top of the caller's. With a 2 s
    // timeout and 5 s for the payload, one call can take about 7 s.
    const auto payload_deadline = steady_clock::now() + m_timeouts.payload;
    while (!packet::stream_gap(p).empty()) {
        const int rc = readGap(p, payload_deadline, limited);
        // Time-outs and -1 keep the partial payload for a later call; a closed or reset link can
        // never complete it, so it is discarded. The socket stays open here, unlike after a close
        // during the header.
        if (rc < 0 && rc != -1) {
            p.clearProgress();
        }
        if (rc <= 0) {
            return rc;
        }
    }
    const std::size_t length = p.length();
    std::memcpy(packet->header.data(), p.header.data(), sPacket::kHeaderSize);
    std::memcpy(packet->payload.data(), p.payload.data(), length);
    p.clearProgress();
    const int total = static_cast<int>(sPacket::kHeaderSize + length);
    m_bytes_in += static_cast<std::uint32_t>(total);
    return total;
}

// Progress lives in the caller's packet, so the same object must come back until complete is true.
// Until then the result is the number of bytes so far, possibly 0. Its progress must be cleared
// before reuse, or the full packet is reported and counted again.
int cprotocol::nextPacketNB(sPacket* packet, bool& complete) {
    complete = false;
    for (;;) {
        const auto gap = packet::stream_gap(*packet);
        if (gap.empty()) {
            break;
        }
        const int n = m_socket.recv(gap.data(), static_cast<unsigned>(gap.size()), true);
        if (n == 0) {
            return remember(-3);  // the peer closed, unlike "nothing yet" below
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return packet->header_received + packet->payload_received;
            }
            return remember(-1);
        }
        // Noted before the counters move, because the read that completes the header must still be
        // credited to it and must trigger the check below exactly once, before the payload is
        // read.
        const bool in_header = packet->header_received < sPacket::kHeaderSize;
        if (in_header) {
            packet->header_received = static_cast<std::uint16_t>(packet->header_received + n);
        } else {
            packet->payload_received = static_cast<std::uint16_t>(packet->payload_received + n);
        }
        if (in_header && packet->header_received == sPacket::kHeaderSize) {
            switch (packet::check_header(*packet, true)) {
                case packet::HeaderCheck::ok:
                    break;
                case packet::HeaderCheck::bad_magic:
                    return remember(-2);
                default:
                    return remember(-1);
            }
        }
    }
    complete = true;
    const int total = static_cast<int>(sPacket::kHeaderSize + packet->length());
    m_bytes_in += static_cast<std::uint32_t>(total);
    return total;
}

int cprotocol::recvFromPeer(sPacket* packet, milliseconds timeout) {
    return awaitPacket(packet, timeout);
}

// Retries only on -4, each time with what is left of the one deadline: with 100 ms, a stranger's
// datagram after 30 ms leaves 70 ms. Otherwise steady foreign traffic could hold the caller
// forever.
int cprotocol::awaitPacket(sPacket* packet, milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
        const int rc = recv_for(packet, time_left(deadline));
        if (rc != -4) {
            return rc;
        }
        if (time_left(deadline).count() == 0) {
            return 0;  // nothing from the peer in time; strangers' datagrams do not count
        }
    }
}
