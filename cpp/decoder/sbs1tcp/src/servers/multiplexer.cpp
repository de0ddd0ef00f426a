// The multiplexer's thread: holds up to six clients until they close or the program stops,
// and makes its listening socket again after any socket error.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <libcommon/util_thread.h>

#include "servers/server_loop.h"

namespace kivo::decoder::servers {

namespace {

constexpr int kListenBacklog = 2;
// Used only when a stop has no descriptor to poll.
constexpr std::chrono::milliseconds kStopCheck{100};
// A client's close shows as a hang-up of its reading side.
constexpr short kClientEvents = POLLIN | POLLRDHUP;

void accept_one(sListenParams& server, int listener) {
    const int client = accept_client(listener);
    if (client < 0) {
        return;
    }
    // The list was full and did not take the socket, so it is closed here.
    if (network_add_socket(&server, client) < 0) {
        ::close(client);
    }
}

// Serves the listening socket until it fails or the stop comes.
void serve(const ServerRun& run, int listener) {
    sListenParams& server = run.server;
    std::printf("[%s][i]Waiting for a connection\n", server.name);
    std::vector<pollfd> polls;
    while (!run.stop_requested()) {
        // Rebuilt each round because clients come and go, also through broadcasts on other
        // threads.
        polls.clear();
        const bool all_stops = run.add_stop_polls(polls);
        // The stop entries vary in number, so the listener's place is remembered; the clients
        // follow directly after it.
        const std::size_t listener_at = polls.size();
        polls.push_back({listener, POLLIN, 0});
        add_client_polls(server, kClientEvents, polls);
        const int wait = all_stops ? -1 : static_cast<int>(kStopCheck.count());
        if (::poll(polls.data(), polls.size(), wait) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (run.stop_requested()) {
            return;
        }
        // Clients come before the accept. A broadcast may have closed a polled client meanwhile,
        // and an accept could reuse its descriptor number, so the old result would then be applied
        // to the new client.
        for (std::size_t i = listener_at + 1; i < polls.size(); ++i) {
            service_client(server, polls[i]);
        }
        const short listener_events = polls[listener_at].revents;
        // Returning makes th_multiplexer close this listener and build another.
        if ((listener_events & (POLLERR | POLLNVAL)) != 0) {
            return;
        }
        if ((listener_events & POLLIN) != 0) {
            accept_one(server, listener);
            if (run.stop_requested()) {
                return;
            }
            std::printf("[%s][i]Waiting for a connection\n", server.name);
        }
    }
}

}  // namespace

// Each pass makes, binds and serves one listening socket. Clients are not removed between passes,
// so the next serve() goes on polling those still in the list.
void th_multiplexer(const ServerRun& run) {
    sListenParams& server = run.server;
    util::util_thread_set_name("th_multiplexer");
    std::printf("[%s][i]Thread started\n", server.name);
    const ListenAddress address = resolve_listen_address(run);
    // A bad address ends the thread without a retry, unlike a socket or bind failure.
    if (!address.valid) {
        return;
    }
    while (!run.stop_requested()) {
        std::printf("[%s][i]Creating server socket\n", server.name);
        const int listener = make_listen_socket(address);
        if (listener < 0) {
            std::printf("[%s][e]Could not create server socket\n", server.name);
        } else {
            std::printf("[%s][i]Starting server on port %d\n", server.name, server.port);
            if (bind_and_listen(listener, address, kListenBacklog) != 0) {
                std::printf("[%s][e]Could not start server on port %d\n", server.name, server.port);
            } else {
                // Reported anew on each pass, since a port chosen by the kernel can differ after a
                // reopen.
                run.listening(bound_port(listener));
                serve(run, listener);
            }
            ::close(listener);
        }
        // Pauses after every pass, so a port that stays occupied does not make this loop spin; a
        // stop cuts the pause short.
        if (run.wait_for_stop(run.options.reopen_wait)) {
            break;
        }
    }
    std::printf("[%s][i]Terminating on request\n", server.name);
}

}  // namespace kivo::decoder::servers
