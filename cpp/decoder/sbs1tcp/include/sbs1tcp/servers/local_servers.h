// The raw, BaseStation and multiplexer servers and their client lists.

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <libcommon/clock.h>
#include <libcommon/stop_signal.h>
#include <sbs1tcp/servers/listen_params.h>

// The local TCP servers: the raw server and the BaseStation server, whose clients get what
// the reader and processing threads send, and the multiplexer, which only holds its clients.
// The server threads accept clients and write out backlogs; the producing threads send. The
// three records, g_raw_server_params, g_basestation_server_params and
// g_multiplexer_server_params, live with the receiver settings (receiver_globals.h).
namespace kivo::decoder {

// Adds a client socket: the new client count, or -1 when the list is full (the socket is
// then left to the caller).
int network_add_socket(sListenParams* server, int socket);

// Closes and removes the client at `index`; the last client moves into its slot. 0, or -1
// for an index without a client.
int network_del_socket(sListenParams* server, int index);

// Sends the buffer to every client of the server without blocking. A client whose socket
// fails is removed; one whose backlog would pass the server's limit is dropped. Returns 0.
int network_broadcast(const void* data, unsigned length, sListenParams* server);

// The raw feed: the bytes unchanged to every raw client. They are gathered and go out with
// network_flush_raw_data, or earlier when many gather. Reader thread only.
void network_send_raw_data(const void* data, unsigned length);

// Sends what network_send_raw_data gathered, in one call per client. The reader calls it at
// the end of each receiver read and when it stops reading.
void network_flush_raw_data();

// Removes every client, one by one at index 0.
void network_remove_all_clients(sListenParams* server);

// What a server thread talks to besides its record.
struct LocalServerDependencies {
    // The process's stop request; may be null. Each server also has a stop of its own.
    const kivo::libcommon::StopSignal* stop = nullptr;
    std::function<bool()> ipv6_available;  // empty: util::check_if_ipv6_available
    // Raw and BaseStation servers: the clock of the refused-client reports, which come at
    // most once a minute. Never null; it must outlive the server.
    const kivo::libcommon::Clock* clock = &kivo::libcommon::steady_clock();
};

// A server thread's settings. Durations are the defaults of the field.
struct LocalServerOptions {
    // The address to listen on; empty: "::" where IPv6 works, else "0.0.0.0".
    std::string bind_address;
    // Raw and BaseStation servers: no accept for this long after each accept.
    std::chrono::milliseconds accept_pause{1000};
    // Multiplexer: the pause before its listening socket is made again after an error.
    std::chrono::milliseconds reopen_wait{5000};
};

// The address text the servers listen on for these options.
std::string listen_address_text(const LocalServerOptions& options,
                                const LocalServerDependencies& dependencies);

// One server thread over its record. The record must outlive the object.
class LocalServer {
public:
    enum class Kind {
        socket_server,  // raw or BaseStation: accepts up to the limit, sends backlogs
        multiplexer,    // holds its clients, reads nothing from them, sends nothing
    };

    using Dependencies = LocalServerDependencies;
    using Options = LocalServerOptions;

    LocalServer(sListenParams& server, Kind kind, Dependencies dependencies, Options options);
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // Starts the thread; does nothing while it runs.
    void start();
    // Ends the thread and joins it; the clients stay in the list. Safe without start, and
    // more than once.
    void stop();
    // The port the server listens on once it does (the kernel's choice for port 0); 0 when
    // it ended without listening or the time ran out.
    std::uint16_t wait_until_listening(std::chrono::milliseconds timeout);

private:
    void note_port(std::uint16_t port);

    sListenParams& m_server;
    Kind m_kind;
    Dependencies m_dependencies;
    Options m_options;
    kivo::libcommon::StopSignal m_stop;
    std::mutex m_port_mutex;
    std::condition_variable m_port_changed;
    std::uint16_t m_port = 0;  // guarded by m_port_mutex, as is m_ended
    bool m_ended = false;
    std::jthread m_thread;
};

}  // namespace kivo::decoder
