// What the local server threads share: stop handling, listen address, client service.

#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include <libcommon/stop_signal.h>
#include <sbs1tcp/servers/local_servers.h>

// What the server threads share: their stop, the listening socket and the servicing of the
// clients between accepts.
namespace kivo::decoder::servers {

// One run of a server thread.
struct ServerRun {
    sListenParams& server;
    const LocalServerDependencies& dependencies;
    const LocalServerOptions& options;
    const kivo::libcommon::StopSignal& own_stop;
    // Told the port once the server listens (the kernel's choice when the record's is 0).
    std::function<void(std::uint16_t)> listening;

    bool stop_requested() const;
    // The stop descriptors to poll; false when one could not be made, so the caller must
    // wake now and then to look at the flags.
    bool add_stop_polls(std::vector<pollfd>& polls) const;
    // Waits for the stop for at most `wait`; true when it was requested.
    bool wait_for_stop(std::chrono::milliseconds wait) const;
};

// The address to listen on, resolved once per thread.
struct ListenAddress {
    sockaddr_storage address{};
    std::string text;
    bool valid = false;
};
// One that is no IP address is reported and not valid: the server then does not listen.
ListenAddress resolve_listen_address(const ServerRun& run);

// A non-blocking, close-on-exec stream socket for the address's family, with SO_REUSEADDR
// and, for IPv6, IPv4 clients too; -1 on failure.
int make_listen_socket(const ListenAddress& address);
// 0, or the errno of the failed bind or listen.
int bind_and_listen(int fd, const ListenAddress& address, int backlog);
// The port a bound socket has.
std::uint16_t bound_port(int fd);

// Accepts one client, close-on-exec; -1 with errno on failure.
int accept_client(int listener);
// "address:port" of a connected socket's peer; empty when it has none of IPv4 or IPv6.
std::string peer_text(int fd);

// The polls of the server's clients: with `events` for every client (the multiplexer), or
// POLLOUT for those with a backlog only (events 0).
void add_client_polls(sListenParams& server, short events, std::vector<pollfd>& polls);
// Acts on one client poll result: writes out its backlog, or reads and discards what it
// sent; removes a client whose socket failed or was closed.
void service_client(sListenParams& server, const pollfd& poll);

// The thread bodies: the raw and BaseStation servers, and the multiplexer.
void th_socket_server(const ServerRun& run);
void th_multiplexer(const ServerRun& run);

}  // namespace kivo::decoder::servers
