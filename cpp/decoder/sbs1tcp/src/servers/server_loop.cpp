// The accept, send and stop handling the local server threads share.

#include "servers/server_loop.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <libcommon/net_address.h>

namespace kivo::decoder {

std::string listen_address_text(const LocalServerOptions& options,
                                const LocalServerDependencies& dependencies) {
    if (!options.bind_address.empty()) {
        return options.bind_address;
    }
    // The dependency, when set, replaces the system check, so the caller can decide the outcome.
    const bool ipv6 = dependencies.ipv6_available ? dependencies.ipv6_available()
                                                  : util::check_if_ipv6_available();
    // The IPv6 wildcard serves IPv4 clients too, because make_listen_socket switches IPV6_V6ONLY
    // off.
    return ipv6 ? "::" : "0.0.0.0";
}

namespace servers {

namespace {

// The length has to match the family, not the larger storage type that holds either.
socklen_t address_length(const sockaddr_storage& address) {
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

}  // namespace

bool ServerRun::stop_requested() const {
    // Either stop ends the server: its own or the optional shared one, which may be null.
    return own_stop.requested() || (dependencies.stop != nullptr && dependencies.stop->requested());
}

bool ServerRun::add_stop_polls(std::vector<pollfd>& polls) const {
    bool all = true;
    for (const auto* stop : {&own_stop, dependencies.stop}) {
        if (stop == nullptr) {
            continue;
        }
        if (stop->fd() >= 0) {
            polls.push_back({stop->fd(), POLLIN, 0});
        } else {
            // No descriptor means no wake-up for this stop, so the caller has to limit its poll
            // time.
            all = false;
        }
    }
    return all;
}

// Sleeps in poll until a stop descriptor becomes readable or the deadline passes. If a stop has no
// descriptor, 250 ms are waited in slices of about 100, 100 and 50 ms with the flags checked
// between them.
bool ServerRun::wait_for_stop(std::chrono::milliseconds wait) const {
    constexpr std::chrono::milliseconds kSlice{100};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<pollfd> polls;
    const bool all = add_stop_polls(polls);
    while (!stop_requested()) {
        // Measured against a fixed deadline, so early wake-ups do not lengthen the wait. The cast
        // rounds down, so less than a millisecond left counts as over.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        const auto slice = all ? left : std::min(left, kSlice);
        ::poll(polls.data(), polls.size(), static_cast<int>(slice.count()));
    }
    return true;
}

ListenAddress resolve_listen_address(const ServerRun& run) {
    ListenAddress listen;
    listen.text = listen_address_text(run.options, run.dependencies);
    // A colon occurs in IPv6 addresses but not in IPv4 ones, so it is enough to choose the family.
    const util::ResolvedAddress address{
        listen.text.find(':') != std::string::npos ? AF_INET6 : AF_INET, listen.text};
    listen.valid = util::configure_endpoint_address(&listen.address, address, run.server.port) == 1;
    if (!listen.valid) {
        // Listening anywhere else than asked would expose the server: better not at all.
        std::printf("[%s][e]Listen address %s is not an IP address, server not started\n",
                    run.server.name, listen.text.c_str());
    }
    return listen;
}

int make_listen_socket(const ListenAddress& address) {
    const int family = address.address.ss_family;
    // Non-blocking, because a client can vanish between poll and accept, and a blocking accept
    // would then hang the thread.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    const int off = 0;
    // Has to be set before the bind; the system default may be IPv6 only.
    if (family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return fd;
}

int bind_and_listen(int fd, const ListenAddress& address, int backlog) {
    const auto* raw = reinterpret_cast<const sockaddr*>(&address.address);
    if (::bind(fd, raw, address_length(address.address)) != 0 || ::listen(fd, backlog) != 0) {
        // listen() is not called after a failed bind, so errno belongs to the call that failed.
        return errno;
    }
    return 0;
}

std::uint16_t bound_port(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return util::get_printable_port_from_socket(&address);
}

int accept_client(int listener) {
    int fd;
    do {
        // SOCK_NONBLOCK is not passed on, so the client socket blocks by default and each send or
        // receive must ask for MSG_DONTWAIT itself.
        fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::string peer_text(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return {};
    }
    return util::get_printable_address_from_socket(&peer) + ":" +
           std::to_string(util::get_printable_port_from_socket(&peer));
}

}  // namespace servers

}  // namespace kivo::decoder
