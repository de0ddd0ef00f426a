// Starts and stops one local server's thread and reports its listening port.

#include <sbs1tcp/servers/local_servers.h>

#include "servers/server_loop.h"

namespace kivo::decoder {

LocalServer::LocalServer(sListenParams& server, Kind kind, Dependencies dependencies,
                         Options options)
    : m_server(server),
      m_kind(kind),
      m_dependencies(std::move(dependencies)),
      m_options(std::move(options)) {}

LocalServer::~LocalServer() {
    // Joins the thread before the members go, since its run holds references to them.
    stop();
}

void LocalServer::start() {
    // A thread that ended by itself is still joinable, so a restart needs stop() first.
    if (m_thread.joinable()) {
        return;
    }
    m_stop.reset();
    {
        const std::lock_guard lock(m_port_mutex);
        // Cleared before the new thread exists, so a waiter cannot take the port or the end of an
        // earlier run for this one's.
        m_port = 0;
        m_ended = false;
    }
    m_thread = std::jthread([this] {
        const servers::ServerRun run{m_server, m_dependencies, m_options, m_stop,
                                     [this](std::uint16_t port) { note_port(port); }};
        if (m_kind == Kind::multiplexer) {
            servers::th_multiplexer(run);
        } else {
            servers::th_socket_server(run);
        }
        const std::lock_guard lock(m_port_mutex);
        // Wakes a waiter whose server gave up before listening, instead of leaving it to the
        // timeout.
        m_ended = true;
        m_port_changed.notify_all();
    });
}

void LocalServer::stop() {
    if (!m_thread.joinable()) {
        return;
    }
    m_stop.request();
    m_thread.join();
}

std::uint16_t LocalServer::wait_until_listening(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_port_mutex);
    m_port_changed.wait_for(lock, timeout, [this] { return m_port != 0 || m_ended; });
    // Still 0 after a timeout, or when the thread ended without ever listening.
    return m_port;
}

void LocalServer::note_port(std::uint16_t port) {
    const std::lock_guard lock(m_port_mutex);
    m_port = port;
    m_port_changed.notify_all();
}

}  // namespace kivo::decoder
