// The raw and BaseStation servers' thread: accepts clients and writes out their backlogs.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <libcommon/util_thread.h>
#include <sbs1tcp/daemon/throttled_count.h>

#include "servers/server_loop.h"

namespace kivo::decoder::servers {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 1;
// Without a stop descriptor the flags are looked at this often.
constexpr std::chrono::milliseconds kStopCheck{100};
// A burst of connections would otherwise log one line per refused client.
constexpr std::chrono::minutes kRefusalReportInterval{1};

// A count of 0 prints nothing, so callers can pass on a throttled count without checking it.
void report_refusals(const sListenParams& server, std::uint64_t refused) {
    if (refused == 1) {
        std::printf("[%s][w]Too many connections!\n", server.name);
    } else if (refused > 1) {
        std::printf("[%s][w]Too many connections! (%llu clients refused)\n", server.name,
                    static_cast<unsigned long long>(refused));
    }
}

void accept_one(const ServerRun& run, int listener, ThrottledCount& refusals) {
    sListenParams& server = run.server;
    const int client = accept_client(listener);
    if (client < 0) {
        // The client may have gone again before the accept: nothing to report.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
            std::printf("[%s][w]Accept failed errno=%d\n", server.name, errno);
        }
        return;
    }
    // Read before the client joins the list: from then on a broadcast on another thread may remove
    // it and close the descriptor.
    const std::string peer = peer_text(client);
    if (network_add_socket(&server, client) < 0) {
        ::close(client);
        // The throttle decides whether this refusal is reported now or counted for a later line.
        report_refusals(server, refusals.add(run.dependencies.clock->steady_now()));
        return;
    }
    std::printf("[%s][i]New client connected %s\n", server.name, peer.c_str());
}

// How long the poll may wait for the next refusal report; `wait` < 0 waits for ever.
std::chrono::milliseconds until_refusals_due(const ServerRun& run, const ThrottledCount& refusals,
                                             std::chrono::milliseconds wait) {
    const auto due = refusals.due_at();
    if (!due) {
        return wait;
    }
    // Rounded up so that the poll does not end just before the report is due and spin, and held at
    // 0 because a negative poll time would wait for ever.
    const auto left = std::max(
        std::chrono::ceil<std::chrono::milliseconds>(*due - run.dependencies.clock->steady_now()),
        std::chrono::milliseconds{0});
    // With 400 ms left, an endless wait becomes 400 ms and a wait of 100 ms stays 100 ms.
    return wait.count() < 0 ? left : std::min(wait, left);
}

void serve(const ServerRun& run, int listener, ThrottledCount& refusals) {
    sListenParams& server = run.server;
    // The first accept needs no pause.
    Clock::time_point accept_from = Clock::now();
    std::vector<pollfd> polls;
    while (!run.stop_requested()) {
        polls.clear();
        const bool all_stops = run.add_stop_polls(polls);
        if (server.wake.fd() >= 0) {
            polls.push_back({server.wake.fd(), POLLIN, 0});
        }
        const auto now = Clock::now();
        const bool accepting = now >= accept_from;
        const std::size_t listener_at = polls.size();
        // During the pause the listener is left out of the poll, since a waiting connection would
        // otherwise wake it again and again.
        if (accepting) {
            polls.push_back({listener, POLLIN, 0});
        }
        const std::size_t clients_from = polls.size();
        // Only clients with a backlog are polled; for the others a close comes to light when a
        // broadcast fails to send.
        add_client_polls(server, 0, polls);

        // While accepting, only an event needs to end the poll; during the pause it must also end
        // when accepting may resume.
        auto wait = accepting ? std::chrono::milliseconds{-1}
                              : std::chrono::ceil<std::chrono::milliseconds>(accept_from - now);
        // Without the wake descriptor a new backlog gives no signal, so the thread has to look for
        // one regularly, as it does for the stop flags.
        if (!all_stops || server.wake.fd() < 0) {
            wait = wait.count() < 0 ? kStopCheck : std::min(wait, kStopCheck);
        }
        wait = until_refusals_due(run, refusals, wait);
        if (::poll(polls.data(), polls.size(), static_cast<int>(wait.count())) < 0 &&
            errno != EINTR) {
            std::printf("[%s][e]poll failed errno=%d\n", server.name, errno);
            return;
        }
        if (run.stop_requested()) {
            return;
        }
        // Drained before the next poll set is built: a backlog started after this point leaves the
        // descriptor readable again, so it is not missed.
        server.wake.drain();
        for (std::size_t i = clients_from; i < polls.size(); ++i) {
            service_client(server, polls[i]);
        }
        // "accepting" is tested first, because without a listener entry this index is a client's
        // or lies past the end.
        if (accepting && (polls[listener_at].revents & POLLIN) != 0) {
            accept_one(run, listener, refusals);
            // Takes one client per round and then pauses, so a burst of connections is admitted at
            // a limited rate.
            accept_from = Clock::now() + run.options.accept_pause;
        }
        if (refusals.pending()) {
            report_refusals(server, refusals.due(run.dependencies.clock->steady_now()));
        }
    }
}

}  // namespace

void th_socket_server(const ServerRun& run) {
    sListenParams& server = run.server;
    util::util_thread_set_name("th_socket_server");
    std::printf("[%s][i]Initializing server\n", server.name);
    const ListenAddress address = resolve_listen_address(run);
    // An invalid address, like a failed socket or bind below, ends the thread; nothing here tries
    // again.
    if (!address.valid) {
        return;
    }
    const int listener = make_listen_socket(address);
    if (listener < 0) {
        return;
    }
    std::printf("[%s][i]Starting server on %s:%d\n", server.name, address.text.c_str(),
                server.port);
    if (const int error = bind_and_listen(listener, address, kListenBacklog); error != 0) {
        ::close(listener);
        std::printf("[%s][e]Could not bind socket to *:%d, errno=%d\n", server.name, server.port,
                    error);
        return;
    }
    // Only now can clients connect, so this is what releases a caller in wait_until_listening().
    run.listening(bound_port(listener));
    ThrottledCount refusals{kRefusalReportInterval};
    serve(run, listener, refusals);
    report_refusals(server, refusals.take());  // counted since the last report
    std::printf("[%s][i]Server terminated!\n", server.name);
    ::close(listener);
}

}  // namespace kivo::decoder::servers
