// The local web interface: status, settings, flight list, logs and maintenance actions.

#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <libcommon/chttpserver.h>
#include <libcommon/stop_signal.h>
#include <libcommon/util_process.h>
#include <sbs1tcp/daemon/command_runner.h>

namespace kivo::decoder {

namespace web {
class MachineNameFiles;
}

// What the web interface reaches outside itself; tests replace each one.
struct WebServerDependencies {
    // journalctl and the installation's Wi-Fi and diagnostics scripts; null: the system's.
    CommandRunner* commands = nullptr;
    // Begins the orderly stop after a restart or shutdown answer; empty: global_terminate.
    std::function<void()> terminate;
    // Whether the listener may be IPv6; empty: whether this host can bind one.
    std::function<bool()> ipv6_available;
    // This machine's host name, which a request's Host may name; empty: gethostname.
    std::function<std::string()> host_name;
    // The server's threads end when this is requested; null: the process-wide stop request.
    const kivo::libcommon::StopSignal* stop = nullptr;
    // Also ends the routes' programs, as at the bound, when requested; it must follow `stop`
    // (null there: the process-wide request). Null: only the stops of the server end them.
    const kivo::libcommon::StopSignal* programs_stop = nullptr;
};

// The programs the routes run, the installation's scripts and the files the web interface reads
// and writes.
struct WebServerOptions {
    std::string journalctl_path = "/usr/bin/journalctl";
    std::string wifi_scan_script = "/usr/lib/kivo/wifi_scan.sh";
    std::string wifi_commit_script = "/usr/lib/kivo/wifi_commit.sh";
    std::string wifi_config_path = "/tmp/wpa_supplicant.conf";
    std::string diagnostics_script = "/usr/lib/kivo/dump_diagnostics.sh";
    std::string diagnostics_archive = "/tmp/kivofeed_diagnostics.tgz";
    // How long a route's program may run before it is killed with what it started.
    std::chrono::milliseconds program_limit{30000};
    // How much of a route's program's output is kept: one that writes more is killed there.
    std::size_t program_output_cap = 1024 * 1024;
    // Where the search domains and the fully qualified name come from, read again whenever
    // one of them changes, so a new lease's domain counts at once.
    std::string resolv_conf_path = "/etc/resolv.conf";
    std::string hosts_path = "/etc/hosts";
};

// The web interface on the local network: the status, settings, tracked-aircraft, log, Wi-Fi,
// restart and shutdown pages and the routes behind them, on the embedded HTTP server.
class WebServer {
public:
    using Dependencies = WebServerDependencies;
    using Options = WebServerOptions;

    explicit WebServer(Dependencies dependencies = {}, Options options = {});
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Starts the web interface unless the option httpd holds anything but "yes". A server
    // whose threads cannot start ends the process with status 255 (main thread, start-up);
    // a bind-interface that names no address leaves it off, with an error line.
    void configure();
    // Serves a new flight list "kivo_callback({...});" as flights.js and its object as
    // flights.json; 15 characters or fewer are ignored. Any thread.
    void push_flights_js(std::string&& text);
    // Ends the server's threads; safe without configure and twice.
    void stop();

    int httpd_callback(int socket, const sockaddr_storage& peer, const char* path,
                       const char** variables, int count, char* headers, char* host);
    // The private and link-local networks whose peers are served while bind-interface is
    // not set.
    bool is_address_allowed(const sockaddr_storage& peer) const;
    bool is_wifi_allowed() const;

    bool started() const { return m_started; }
    // The port being listened on; 0 while not listening.
    std::uint16_t port() const { return m_server.listening_port(); }

private:
    struct Request;

    bool is_peer_served(int socket, const sockaddr_storage& peer) const;
    bool is_own_host(std::string_view host);
    bool answer_route(const Request& request);
    void save_settings(const Request& request);
    void store_wifi(const Request& request);
    void serve_diagnostics(const Request& request);
    CommandRunner& commands() const;
    // The one place for a route's program, so the other handler stays free for heads and file
    // pieces; without it (another route's program runs) the 503 reply has gone to `socket`.
    std::unique_lock<std::mutex> take_program_place(int socket);
    util::RunBound program_bound() const;
    void terminate_after_reply() const;

    Dependencies m_dependencies;
    Options m_options;
    std::unique_ptr<web::MachineNameFiles> m_machine_names;
    bool m_started = false;
    bool m_has_document_root = false;
    bool m_lan_only = true;
    std::mutex m_program_place;
    // Ends the routes' programs at the server's stop as at the process's.
    kivo::libcommon::StopSignal m_programs_stop;
    chttpserver m_server;
};

// The one web interface of the process.
extern WebServer g_web_server;

// Answers with the last 100 lines of the unit's journal (200 text), or the 500 reply when
// journalctl (at `journalctl`) fails, or is killed at the bound, its stop or its output's cap.
void logs_for_unit(std::string unit, int fd, CommandRunner& commands, const std::string& journalctl,
                   const util::RunBound& bound);

}  // namespace kivo::decoder
