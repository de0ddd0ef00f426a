// Start-up's and the orderly stop's calls of the local servers.
#include <cstdio>
#include <memory>

#include <libcommon/options.h>
#include <sbs1tcp/daemon_parts.h>
#include <sbs1tcp/local_output.h>
#include <sbs1tcp/local_servers.h>
#include <sbs1tcp/mlat_thread.h>
#include <sbs1tcp/receiver_globals.h>
#include <sbs1tcp/stop_wait.h>

namespace kivo::decoder {

namespace {

// An empty pointer means that server was not started. Stopping leaves the object in place, so a
// non-null pointer does not prove that the server still runs.
struct ServerThreads {
    std::unique_ptr<LocalServer> raw;
    std::unique_ptr<LocalServer> basestation;
    std::unique_ptr<LocalServer> multiplexer;
};

// Built on the first call and kept until the process exits, so every PendingDaemonParts object
// works on the same three servers.
ServerThreads& server_threads() {
    static ServerThreads threads;
    return threads;
}

// A null stop falls back to the process-wide one, so a server has a stop signal to watch either
// way; a null option becomes an empty bind address.
ServerSettings settings_from_options(const kivo::libcommon::StopSignal* stop) {
    ServerSettings settings;
    const char* bind = libcommon_impl::lc_arg("bind-interface", "");
    settings.bind_address = bind != nullptr ? bind : "";
    settings.stop = stop != nullptr ? stop : &kivo::libcommon::process_stop();
    return settings;
}

// The new server is built before the assignment destroys one already held. The message is printed
// only after start() has returned.
void start_server(std::unique_ptr<LocalServer>& server, sListenParams& params,
                  LocalServer::Kind kind, const kivo::libcommon::StopSignal* stop,
                  const char* started) {
    server = std::make_unique<LocalServer>(params, kind, settings_from_options(stop));
    server->start();
    std::printf("%s", started);
}

// Does nothing for an empty pointer, so the stop entry points can be called whether or not the
// matching start flag was set.
void stop_server(std::unique_ptr<LocalServer>& server) {
    if (server) {
        server->stop();
    }
}

}  // namespace

void PendingDaemonParts::select_debug_output() {
    select_decoded_text_output();
}

// Each part starts only if its global flag is set at this moment; a later change of the flag
// starts nothing. The raw server has its own entry point, so the caller decides when it joins in.
void PendingDaemonParts::start_local_servers_and_mlat(kivo::sbs1tcp::MLATContext& mlat) {
    auto& threads = server_threads();
    if (g_start_sbs_multiplexer.load()) {
        start_server(threads.multiplexer, g_multiplexer_server_params,
                     LocalServer::Kind::multiplexer, m_stop, "[main][i]Multiplexer started\n");
    }
    if (g_start_basestation_server.load()) {
        start_server(threads.basestation, g_basestation_server_params,
                     LocalServer::Kind::socket_server, m_stop, "[main][i]Socket server started\n");
    }
    if (g_start_mlat.load()) {
        MlatThreadDependencies seams;
        // The thread is given a pointer to this object's clock, so the clock has to outlive
        // m_mlat.
        seams.clock = &m_daemon_clock;
        m_mlat = std::make_unique<MlatThread>(
            m_stop != nullptr ? *m_stop : kivo::libcommon::process_stop(), seams);
        m_mlat->start(mlat);
        std::printf("[main][i]MLAT data feed started\n");
        // A stop cuts the pause short; the clock tries that follow then end start-up.
        m_wait->wait(m_daemon_clock.seconds(1));
    }
}

void PendingDaemonParts::start_raw_server() {
    if (g_start_raw_server.load()) {
        start_server(server_threads().raw, g_raw_server_params, LocalServer::Kind::socket_server,
                     m_stop, "[main][i]RAW data server started\n");
    }
}

void PendingDaemonParts::stop_multiplexer() {
    // Ended first, so no client comes in while the held ones are let go.
    stop_server(server_threads().multiplexer);
    // Clients are let go through the parameter block and not through the server object, so this
    // call is made even when no multiplexer was started.
    network_remove_all_clients(&g_multiplexer_server_params);
}

void PendingDaemonParts::stop_basestation_server() {
    stop_server(server_threads().basestation);
}

void PendingDaemonParts::stop_raw_server() {
    stop_server(server_threads().raw);
}

}  // namespace kivo::decoder
