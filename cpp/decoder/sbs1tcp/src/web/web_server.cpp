// Serves the web interface's requests and dispatches its pages and actions.

#include <sbs1tcp/web/web_server.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <libcommon/http_reply.h>
#include <libcommon/monitor.h>
#include <libcommon/net_address.h>
#include <libcommon/options.h>
#include <libcommon/util_file.h>
#include <libcommon/util_text.h>
#include <libcommon/wpa_supplicant.h>
#include <libdecode/file_io.h>
#include <sbs1tcp/daemon/process_control.h>
#include <sbs1tcp/settings/config_file.h>
#include <sbs1tcp/settings/receiver_globals.h>
#include <sbs1tcp/web/web_contents.h>

#include "web/machine_name_files.h"
#include "web/web_rules.h"

namespace kivo::decoder {

// Answers the web interface's HTTP requests: built-in pages, status, settings, logs and actions
// such as restart, Wi-Fi setup and diagnostics. configure() turns the options into a listen
// address and a server configuration and starts the server, whose callback checks the peer, then
// the Host, then, for routes that change the system, the origin of the request, before a route is
// answered. Handlers that run external programs share a single place, so two such programs do not
// run side by side. stop() first cuts those programs short and then stops the server.
WebServer g_web_server;

namespace {

constexpr const char* kSupportAddress = "support@kivofeed.net";
// Ends in a space because httpd_callback() appends kSupportAddress directly.
constexpr const char* kRefusal =
    "For security reasons the web interface is only availble from private class networks or "
    "after you have manually specified the bind-interface setting in /etc/kivofeed.ini\n\n"
    "Please set it to bind-interface=\"0.0.0.0\" to accept traffic from all interfaces or to the "
    "IP address of your preferred network interface!\n\nFor further assistance please contact ";
// Answers both a file found read-only before the form is looked at and a save that failed
// afterwards.
constexpr const char* kNotWritable = "Config file is not writable!";
constexpr const char* kMissingWifi = "Missing access point name and password";
constexpr std::size_t kCallbackPrefix = 14;  // "kivo_callback("
constexpr std::size_t kCallbackSuffix = 2;   // ");"

// One row per exact path. The bytes and their length are fetched through function pointers when
// the page is sent, so the table itself holds no document data.
struct Document {
    const char* path;
    const std::uint8_t* (*data)();
    std::uint32_t (*size)();
    const char* content_type;
};

// The pages served after the document-root cut; the settings page is chosen separately.
// clang-format off
const std::array<Document, 6> kPages = {{
    {"/index.html", web_contents::get_index_html,  web_contents::get_index_html_size,  "text/html"},
    {"/",           web_contents::get_index_html,  web_contents::get_index_html_size,  "text/html"},
    {"/jquery.js",  web_contents::get_jquery_js,   web_contents::get_jquery_js_size,   "text/javascript"},
    {"/kivo.css",   web_contents::get_kivo_css,    web_contents::get_kivo_css_size,    "text/css"},
    {"/logo.png",   web_contents::get_logo_png,    web_contents::get_logo_png_size,    "image/png"},
    {"/logs.html",  web_contents::get_logs_html,   web_contents::get_logs_html_size,   "text/html"},
}};
// clang-format on

void send_document(int fd, const std::uint8_t* data, std::uint32_t size, const char* type) {
    http_200_document(fd, data, static_cast<int>(size), type);
}

// The length is passed along with the pointer, so the text may hold zero bytes, as the diagnostics
// archive does.
void send_text(int fd, std::string_view text, const char* type = "text/plain") {
    http_200_document(fd, text.data(), static_cast<int>(text.size()), type);
}

libcommon_impl::MonitorImpl& status() {
    return Monitor::instance().impl;
}

// Reads the file afresh on each call, so a request sees the values as they are now, including a
// save made since the start.
web::FileValues read_config_file() {
    web::FileValues values;
    libcommon_impl::read_config(config_file_path(), values);
    return values;
}

std::string machine_name() {
    // Zero-filled, with the last byte kept out of the call: gethostname() need not terminate a
    // name it cuts, and that byte then ends the string. A failure gives an empty name.
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) {
        return {};
    }
    return name.data();
}

// Files are served only from an absolute directory other than "/". A relative value names a
// place below the working directory, which is "/" under a service manager, a root that
// resolves to "/" holds every file of the system (the configuration file with the key among
// them), and a missing one would leave every page to a 404.
bool is_document_root(const std::string& value) {
    if (!value.starts_with('/')) {
        return false;
    }
    // Symbolic links and ".." are resolved before the comparison, so a value such as "/srv/.." is
    // seen as "/" and refused. The error_code form reports a missing path through failed instead
    // of throwing.
    std::error_code failed;
    const auto resolved = std::filesystem::canonical(value, failed);
    return !failed && resolved != "/" && std::filesystem::is_directory(resolved, failed);
}

// The unit whose journal a logs route shows; nothing for other paths.
std::optional<std::string> logged_unit(std::string_view path) {
    // Only this route follows the unit option, with kivofeed as its default; the two below name
    // fixed units.
    if (path == "/logs.bin") {
        return libcommon_impl::lc_arg("unit", "kivofeed");
    }
    if (path == "/logs-uat-kivo.bin") {
        return "dump978-kivo";
    }
    if (path == "/logs-uat-tcp.bin") {
        return "dump978-fa";
    }
    return std::nullopt;
}

// The settings page only when the command line holds nothing that would override a save.
bool settings_page_offered() {
    // Starts at 1 for the program name, and each listed option that is set adds one. With only
    // http-listen-port given as one argument, argc is 2 and the count is 2, so the page is
    // offered; one more argument outside the list makes argc 3 against 2, and it is not.
    int count = 1;
    for (const char* option : {"config-file", "monitor-file", "http-listen-port", "unit"}) {
        count += libcommon_impl::lc_arg_is_set(option, false) ? 1 : 0;
    }
    return count >= libcommon_impl::ArgsData::instance().argc;
}

}  // namespace

// Lives only as long as the callback that builds it: the peer is a reference and path, headers and
// host are views into the callback's arguments. Only the variables are its own copy, so work that
// runs after the reply must not keep a Request.
struct WebServer::Request {
    int socket;
    const sockaddr_storage& peer;
    std::string_view path;
    web::Variables variables;
    std::string_view headers;
    std::string_view host;
};

// Initialisers run in the order the class declares its members. The ones below read m_dependencies
// and m_options, not the moved-from parameters, so those two must stay declared first. For
// stopping programs the dedicated stop is preferred, then the server's, then that of the process.
WebServer::WebServer(Dependencies dependencies, Options options)
    : m_dependencies(std::move(dependencies)),
      m_options(std::move(options)),
      m_machine_names(std::make_unique<web::MachineNameFiles>(m_options.resolv_conf_path,
                                                              m_options.hosts_path)),
      m_programs_stop(m_dependencies.programs_stop != nullptr ? m_dependencies.programs_stop
                      : m_dependencies.stop != nullptr        ? m_dependencies.stop
                                                              : &kivo::libcommon::process_stop()),
      m_server(m_dependencies.stop != nullptr ? *m_dependencies.stop
                                              : kivo::libcommon::process_stop()) {}

// Defined here, where MachineNameFiles is a complete type, because destroying the owning pointer
// needs its full definition.
WebServer::~WebServer() = default;

// When httpd is not "yes" or the address is unusable, it returns before m_started is set, and
// stop() then leaves the server alone.
void WebServer::configure() {
    if (std::strcmp(libcommon_impl::lc_arg("httpd", "yes"), "yes") != 0) {
        return;
    }
    const bool ipv6 = m_dependencies.ipv6_available ? m_dependencies.ipv6_available()
                                                    : util::check_if_ipv6_available();
    // An empty value names no interface: the local-network rule stays.
    const char* bind_interface = libcommon_impl::lc_arg("bind-interface");
    if (bind_interface != nullptr && *bind_interface == '\0') {
        bind_interface = nullptr;
    }
    // Keeps the low 16 bits, so a number past 65535 wraps: 74290 is 65536 + 8754 and gives port
    // 8754.
    const auto port = static_cast<std::uint16_t>(
        libcommon_impl::lc_arg_numeric<std::uint64_t>("http-listen-port", 8754) & 0xFFFF);
    const auto address = web::listen_address(bind_interface ? bind_interface : "", port, ipv6);
    if (!address) {
        // Listening everywhere instead would serve every peer: the interface stays off.
        std::fprintf(stderr,
                     "[httpd][e]bind-interface \"%s\" is no address of this host, the web "
                     "interface is off\n",
                     bind_interface);
        return;
    }
    m_lan_only = bind_interface == nullptr;
    // An empty httpd-home is none: the built-in pages, without a complaint.
    const char* home = libcommon_impl::lc_arg("httpd-home");
    std::string document_root = home != nullptr ? home : "";
    if (!document_root.empty() && !is_document_root(document_root)) {
        std::fprintf(stderr,
                     "[httpd][e]Document root %s is not an absolute path of a directory other "
                     "than /, serving the built-in pages\n",
                     util::escape_control_chars(document_root).c_str());
        document_root.clear();
    }
    // Also read by answer_route(), which then leaves the paths it does not answer itself to the
    // server's files instead of the built-in pages.
    m_has_document_root = !document_root.empty();

    __httpdConfig config;
    config.listen_address = *address;
    config.lan_only = m_lan_only ? 1 : 0;
    config.log_prefix = "[httpd]";
    config.quiet = true;
    config.serve_files = m_has_document_root;
    config.cache_files = true;
    config.document_root = document_root;
    config.request_callback = [this](int socket, const sockaddr_storage& peer, const char* path,
                                     const char** variables, int count, char* headers, char* host) {
        return httpd_callback(socket, peer, path, variables, count, headers, host);
    };

    g_generate_json = true;
    // Fills both cache entries before the server starts, so a page asking ahead of the first real
    // data gets an empty object.
    push_flights_js("kivo_callback({});");
    // stop() leaves this requested. Without the reset, a server configured again after a stop
    // would have its programs cut off at once.
    m_programs_stop.reset();
    m_server.init(config);
    // Unlike a bad address, which only leaves the interface off, a failed start ends the whole
    // process.
    if (m_server.start(2) < 0) {
        std::fprintf(stderr, "[httpd][e]Could not create main httpd thread: %d\n", errno);
        std::exit(255);
    }
    m_started = true;
}

// Takes the script form and caches it twice: unwrapped as flights.json and whole as flights.js.
// The text must carry exactly the wrapper the two constants measure, as nothing here compares its
// characters.
void WebServer::push_flights_js(std::string&& text) {
    // Shorter texts cannot hold the wrapper: substr() would throw on a start past the end, and the
    // unsigned length below would wrap around. "kivo_callback({});" has 18 characters, so 18 - 14
    // - 2 leaves the 2 of "{}".
    if (text.size() <= kCallbackPrefix + 1) {
        return;
    }
    m_server.cache_string(
        "flights.json",
        text.substr(kCallbackPrefix, text.size() - kCallbackPrefix - kCallbackSuffix));
    // The move comes last because the unwrapped copy above still reads the text.
    m_server.cache_string("flights.js", std::move(text));
}

void WebServer::stop() {
    // A handler running a program is joined below: the program must not hold it.
    m_programs_stop.request();
    // Makes a second stop(), or one after a configure() that started nothing, skip the server.
    if (m_started) {
        m_server.stop();
        m_started = false;
    }
    // Comes after the server has stopped, so that runs left behind by its last handlers are
    // covered too.
    util::reap_unreaped_runs();
}

bool WebServer::is_address_allowed(const sockaddr_storage& peer) const {
    return web::is_private_peer(peer);
}

// Looked up on each request, so a change of the status value takes effect without a restart. A
// missing value, or text without a leading number, counts as not allowed.
bool WebServer::is_wifi_allowed() const {
    const auto value = status().get("wifi_allowed");
    return value && std::strtoul(value->c_str(), nullptr, 10) == 1;
}

CommandRunner& WebServer::commands() const {
    return m_dependencies.commands != nullptr ? *m_dependencies.commands : system_command_runner();
}

// Never waits: a second request for a program gets a 503 at once instead of tying up a server
// thread. The returned lock holds the place until the caller's scope ends. A caller that gets an
// empty lock must send nothing more, since the reply has already gone out.
std::unique_lock<std::mutex> WebServer::take_program_place(int socket) {
    std::unique_lock place(m_program_place, std::try_to_lock);
    if (!place) {
        http_503_service_unavailable(socket);
    }
    return place;
}

// Shared by the program runs here. Passing the address of m_programs_stop is what lets stop() end
// a program that is still running.
util::RunBound WebServer::program_bound() const {
    return {m_options.program_limit, &m_programs_stop, m_options.program_output_cap};
}

void WebServer::terminate_after_reply() const {
    if (m_dependencies.terminate) {
        m_dependencies.terminate();
    } else {
        global_terminate();
    }
}

bool WebServer::is_peer_served(int socket, const sockaddr_storage& peer) const {
    if (!m_lan_only || is_address_allowed(peer)) {
        return true;
    }
    // A browser on the receiver computer itself.
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // A connection from the machine to one of its own addresses has the same address at both ends,
    // even when that address is public. If getsockname() fails or the families differ, the peer is
    // refused.
    return ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
           local.ss_family == peer.ss_family && util::are_addresses_same(&peer, &local);
}

bool WebServer::is_own_host(std::string_view host) {
    web::MachineNames bare;
    // The search domains and the fully qualified name stay empty in this first set, so it can
    // match only what needs no file.
    bare.host_name = m_dependencies.host_name ? m_dependencies.host_name() : machine_name();
    // Address literals, localhost and the bare name need neither file: most requests stop here.
    return web::is_own_host(host, bare) ||
           web::is_own_host(host, *m_machine_names->names(bare.host_name));
}

// Returns 1 when a reply has been sent, refusals included, and 0 to hand the request back to the
// server. The form variables are parsed only after the peer and the Host have passed.
int WebServer::httpd_callback(int socket, const sockaddr_storage& peer, const char* path,
                              const char** variables, int count, char* headers, char* host) {
    if (!is_peer_served(socket, peer)) {
        http_200_echo(socket, std::string(kRefusal) + kSupportAddress);
        return 1;
    }
    const std::string_view host_text = host != nullptr ? host : "";
    if (host != nullptr && !is_own_host(host_text)) {
        http_403_forbidden(socket);
        return 1;
    }
    Request request{socket, peer, path, {}, headers != nullptr ? headers : "", host_text};
    chttpserver::parse_variables(variables, count, request.variables);
    return answer_route(request) ? 1 : 0;
}

// Returns true once the request is answered, also with an error status. The order of the branches
// matters: those above the document-root test are answered here whatever the root holds.
bool WebServer::answer_route(const Request& request) {
    const int fd = request.socket;
    const std::string_view path = request.path;
    // Routes that change the system: only for this server's own pages.
    static constexpr std::array<std::string_view, 5> kStateChanging = {
        "/save.bin", "/shutdown.bin", "/restart.bin", "/wifi.bin", "/diagnostics_dump.tgz"};
    // Compares whole paths, ahead of the dispatch, so the handlers below do not repeat the check.
    // A new route that changes the system must be added to the list to be covered.
    if (std::find(kStateChanging.begin(), kStateChanging.end(), path) != kStateChanging.end() &&
        !web::is_same_origin(request.headers, request.host)) {
        http_403_forbidden(fd);
        return true;
    }

    if (path == "/save.bin") {
        if (is_config_writable()) {
            save_settings(request);
        } else {
            http_200_echo(fd, kNotWritable);
        }
    } else if (path == "/config.json") {
        send_text(fd, web::settings_document(read_config_file(), is_config_writable(),
                                             status().toJSON()));
    } else if (path == "/monitor.txt") {
        send_text(fd, status().toString());
    } else if (path == "/monitor.json") {
        send_text(fd, status().toJSON(), "application/json");
    } else if (path == "/restart.html") {
        send_document(fd, web_contents::get_restart_html(), web_contents::get_restart_html_size(),
                      "text/html");
    } else if (path == "/tracked.html") {
        send_document(fd, web_contents::get_tracked_html(), web_contents::get_tracked_html_size(),
                      "text/html");
    } else if (path == "/shutdown.html") {
        send_document(fd, web_contents::get_shutdown_html(), web_contents::get_shutdown_html_size(),
                      "text/html");
    } else if (path == "/shutdown.bin" || path == "/restart.bin") {
        status().set("shutdown", "yes");
        send_text(fd, "OK");
        // Both routes end the daemon in the same way; only this flag tells them apart, and it is
        // set before the termination is scheduled.
        if (path == "/restart.bin") {
            g_restart = true;
        }
        // The stop begins once the whole "OK" has gone out, never before it.
        http_after_reply(fd, [this] { terminate_after_reply(); });
    } else if (path == "/access_points.json") {
        if (!is_wifi_allowed()) {
            // Permission is checked before the program place is taken, so a forbidden request
            // neither occupies it nor gets a 503.
            http_403_forbidden(fd);
        } else if (const auto place = take_program_place(fd)) {
            send_text(
                fd, commands().run_bounded(m_options.wifi_scan_script, {}, program_bound()).output);
        }
    } else if (path == "/wifi.bin") {
        if (!is_wifi_allowed()) {
            http_403_forbidden(fd);
        } else if (const auto place = take_program_place(fd)) {
            store_wifi(request);
        }
    } else if (path == "/diagnostics_dump.tgz") {
        // The lock declared in the condition lives to the end of the if statement, which keeps the
        // place taken while the archive is built, read and sent.
        if (const auto place = take_program_place(fd)) {
            serve_diagnostics(request);
        }
    } else if (const auto unit = logged_unit(path)) {
        if (const auto place = take_program_place(fd)) {
            logs_for_unit(*unit, fd, commands(), m_options.journalctl_path, program_bound());
        }
    } else if (m_has_document_root) {
        // With a document root, the settings, Wi-Fi and index pages and their assets come from its
        // files.
        return false;
    } else if (path == "/settings.html") {
        if (settings_page_offered()) {
            send_document(fd, web_contents::get_settings_html(),
                          web_contents::get_settings_html_size(), "text/html");
        } else {
            send_document(fd, web_contents::get_settings_na_html(),
                          web_contents::get_settings_na_html_size(), "text/html");
        }
    } else if (path == "/wifi.html") {
        if (!is_wifi_allowed()) {
            http_403_forbidden(fd);
        } else {
            send_document(fd, web_contents::get_wifi_html(), web_contents::get_wifi_html_size(),
                          "text/html");
        }
    } else {
        for (const auto& page : kPages) {
            if (path == page.path) {
                send_document(fd, page.data(), page.size(), page.content_type);
                return true;
            }
        }
        return false;
    }
    return true;
}

void WebServer::save_settings(const Request& request) {
    // The stored values are needed for the comparison: they replace an empty or masked key and
    // show which values the form really changes.
    const auto values = web::settings_to_save(request.variables, read_config_file());
    if (!values) {
        http_400_bad_request(request.socket);
        return;
    }
    bool saved = false;
    try {
        // An exception from the save is treated like a plain failure, so the browser gets the same
        // answer for both.
        saved = kivo_save_config(*values);
    } catch (const std::exception&) {
        saved = false;
    }
    if (saved) {
        http_302_redirect(request.socket, "/restart.html?settings=1");
    } else {
        http_200_echo(request.socket, kNotWritable);
    }
}

void WebServer::store_wifi(const Request& request) {
    const auto name = request.variables.find("ap_name");
    const auto passwd = request.variables.find("passwd");
    // The name is examined only after both lookups have succeeded, since an end iterator must not
    // be dereferenced.
    if (name == request.variables.end() || passwd == request.variables.end() ||
        !web::is_acceptable_network_name(name->second)) {
        send_text(request.socket, kMissingWifi);
        return;
    }
    std::string text;
    try {
        // A name or password the generator rejects by throwing is answered like a missing one,
        // before the stored file is touched.
        text = kivo::libcommon::generate_wpa_supplicant(name->second, passwd->second);
    } catch (const std::exception&) {
        send_text(request.socket, kMissingWifi);
        return;
    }
    // The file holds the network's key: readable by the owner only.
    if (!kivo::file_io::replace_file(m_options.wifi_config_path, text.data(), text.size(),
                                     {.mode = 0600, .sync = false})) {
        http_500_internal_server_error(request.socket);
        return;
    }
    // Runs only once the new file is in place. The caller holds the program place, so two requests
    // cannot interleave their file and script.
    commands().run_bounded(m_options.wifi_commit_script, {}, program_bound());
    http_302_redirect(request.socket, "/");
}

void WebServer::serve_diagnostics(const Request& request) {
    const int fd = request.socket;
    try {
        const CommandResult result =
            commands().run_bounded(m_options.diagnostics_script, {}, program_bound());
        // Read after the script has finished, so the key to mask is the one in the file at that
        // moment. operator[] gives an empty string when the file holds no key.
        const std::string key = read_config_file()["kivokey"];
        // On failure the program's output is the reply, masked as well, since it may quote the
        // configuration.
        if (result.exit_code != 0) {
            send_text(fd, web::mask_in_text(result.output, key));
            return;
        }
        const std::string archive = util::load_file(m_options.diagnostics_archive, 64 * 1024);
        if (archive.empty()) {
            send_text(fd, "", "application/tar+gzip");
            return;
        }
        // The archive leaves the machine: it never carries the key in clear.
        const auto masked = web::mask_in_archive(archive, key);
        // An archive that cannot be unpacked cannot be searched for the key either, so it is
        // withheld and a message is sent instead.
        if (!masked) {
            send_text(fd, "The diagnostics archive cannot be read", "text/plain");
            return;
        }
        send_text(fd, *masked, "application/tar+gzip");
    } catch (const std::exception& e) {
        send_text(fd, e.what());
    }
}

}  // namespace kivo::decoder
