// Connects to a receiver over TCP, trying each resolved address in turn.

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <libcommon/csocket.h>
#include <libcommon/dns_resolve.h>

#include "receiver/fd_transport.h"
#include "receiver/transports.h"

namespace kivo::decoder::receiver {

namespace {

// Connects to a receiver over TCP and hands the connected socket to a transport. One connect_tcp
// takes a single resolved address; the other resolves a host name and tries its addresses in order
// until one connects. Both give up the csocket's descriptor only after a successful connect.
// Sending uses MSG_NOSIGNAL, so a closed peer causes an error result and not a SIGPIPE that could
// end the process.
class TcpTransport final : public FdTransport {
public:
    using FdTransport::FdTransport;
    TransportKind kind() const override { return TransportKind::tcp; }
    long write(const std::uint8_t* data, std::size_t size) override {
        ssize_t done;
        do {
            done = ::send(descriptor(), data, size, MSG_NOSIGNAL);
        } while (done < 0 && errno == EINTR);
        return static_cast<long>(done);
    }
};

}  // namespace

std::unique_ptr<ReceiverTransport> connect_tcp(const util::ResolvedAddress& address,
                                               std::uint16_t port,
                                               const kivo::libcommon::StopSignal* stop) {
    csocket socket;
    socket.setStopSignal(stop);
    // The socket is created for the address's own family, so IPv4 and IPv6 both work.
    if (socket.makeTCP(address.family) < 0 ||
        socket.connect(address, port, std::chrono::milliseconds{0}) != 0) {
        return nullptr;
    }
    return std::make_unique<TcpTransport>(socket.leave(), stop);
}

std::unique_ptr<ReceiverTransport> connect_tcp(const std::string& host, std::uint16_t port,
                                               const kivo::libcommon::StopSignal* stop) {
    const auto addresses = util::get_ips_from_dns(host, 0, stop);
    for (const auto& address : addresses) {
        // Each address gets a fresh socket, as the family may differ from the one before.
        csocket socket;
        socket.setStopSignal(stop);
        if (socket.makeTCP(address.family) < 0) {
            fmt::print("BeastBase::connectTcp(): Unable go create socket, error: {}\n",
                       std::strerror(errno));
            return nullptr;
        }
        if (socket.connect(address, port, std::chrono::milliseconds{0}) == 0) {
            return std::make_unique<TcpTransport>(socket.leave(), stop);
        }
        // Only the last address's failure is printed, so a name whose second address works logs
        // nothing about the first. Comparing pointers works because the loop variable refers into
        // the list.
        if (&address == &addresses.back()) {
            fmt::print("BeastBase::connectTcp(): Unable go connect, error: {}\n",
                       std::strerror(errno));
        }
    }
    // Also reached without a message when the name resolves to no address.
    return nullptr;
}

}  // namespace kivo::decoder::receiver
