#pragma once

// The embedded HTTP server of the local web interface and status pages.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "libcommon/cfifo.h"
#include "libcommon/http_reply.h"
#include "libcommon/http_request.h"
#include "libcommon/stop_signal.h"

// The owner's request handler, run on the handler threads for every parsed GET request before
// the server answers anything itself (also "/json2" and files): socket, peer, path (up to "?",
// not decoded), the decoded query variables "name=value" and their count, the request's header
// lines (all of them, CR LF separated, without the request line), and the Host value (null
// without one). It answers (or refuses) by writing a complete reply and returning non-zero; 0
// leaves the request to the server.
using http_request_callback =
    std::function<int(int socket, const sockaddr_storage& peer, const char* path,
                      const char** variables, int count, char* headers, char* host)>;

struct __httpdConfig {
    sockaddr_storage listen_address{};
    // For the owner's callback, which reads it from the server's copy; the server ignores it.
    std::uint32_t lan_only = 0;
    const char* log_prefix = "";
    bool quiet = false;
    bool serve_files = false;
    bool cache_files = false;
    // Files are served from under it alone: while it is empty, only the cache answers.
    std::string document_root;
    http_request_callback request_callback;
};

// One accepted connection on its way from the accept thread to a handler. It does not own the
// descriptor: the handler closes it.
class cfifomsg_http_client : public cfifomsg {
public:
    cfifomsg_http_client(int socket, const sockaddr_storage& peer)
        : m_socket(socket), m_peer(peer) {}
    const char* type() const override { return "cfifomsg_http_client"; }
    int socket() const { return m_socket; }
    const sockaddr_storage& peer() const { return m_peer; }

private:
    int m_socket;
    sockaddr_storage m_peer;
};

// Waits of the server; tests shorten them.
struct HttpServerTiming {
    std::chrono::milliseconds bind_first_wait{1000};
    std::chrono::milliseconds bind_wait_step{5000};
    // A bind that fails when the next wait would reach this gives up.
    std::chrono::milliseconds bind_give_up_wait{36000};
    std::chrono::milliseconds accept_tick{3000};
    std::chrono::milliseconds queue_wait{5000};
    // Every receive and send of a handler.
    std::chrono::milliseconds socket_timeout{4000};
    // The request line and headers of one request must arrive within this, however the client
    // spreads its bytes, or the connection is closed without a reply.
    std::chrono::milliseconds request_deadline{5000};
    // How often a handler that waits for the next request of a kept-alive connection looks
    // whether another connection waits for a handler.
    std::chrono::milliseconds keep_alive_check{50};
};

class chttpserver {
public:
    // The server's threads also end once `outer` is requested (the process-wide stop request by
    // default); it must outlive the server.
    explicit chttpserver(
        const kivo::libcommon::StopSignal& outer = kivo::libcommon::process_stop());
    ~chttpserver();
    chttpserver(const chttpserver&) = delete;
    chttpserver& operator=(const chttpserver&) = delete;

    int init(const __httpdConfig& config);
    void set_timing(const HttpServerTiming& timing) { m_timing = timing; }
    const __httpdConfig& config() const { return m_config; }

    // The number of handler threads; -1 (errno set) when already started, the listen address is
    // neither IPv4 nor IPv6, or a thread cannot be created.
    int start(int handlers);
    // -1 when there is nothing to stop; otherwise ends and joins every thread and returns 0.
    // Prompt whatever the clients do: the connections the handlers hold are shut down.
    int stop();
    bool running() const { return m_running.load(std::memory_order_acquire); }
    // The port the server listens on once its listener is open (a listen port of 0 lets the
    // kernel choose); 0 before and after.
    std::uint16_t listening_port() const { return m_listening_port.load(); }
    // Accepted connections that wait for a handler.
    unsigned waiting_connections() const { return m_accept_queue.count(); }

    // 0 after a 200 reply, -1 after an error reply. `query` is not used.
    int handle_file(int socket, const char* path, const char* query, int keep_alive);
    // Names are keyed in their lexically normal form ("./a" and "a" are one entry). What the
    // owner stores here stays until replaced or flushed; files the server caches itself are
    // bounded in total (the oldest go first).
    void cache_string(const std::string& name, std::string&& content);
    void flush_cache();
    void set_file_cache_limit(std::size_t bytes);
    // The bytes of the cached files, the owner's entries not counted.
    std::size_t cached_file_bytes() const;

    static std::string_view filename_to_content_type(std::string_view name,
                                                     std::string_view fallback);
    static std::string url_decode(const char* text);
    // Splits texts "name=value" (already decoded by the server) at their first "=" into the map;
    // empty texts and texts without "=" are skipped, a later name replaces an earlier one.
    // Returns how many were stored.
    static int parse_variables(const char** texts, int count,
                               std::map<std::string, std::string>& out);

    static constexpr std::size_t kDefaultFileCacheLimit = 4 * 1024 * 1024;
    // Accepted connections wait in order of arrival for a handler, this many at most; one more
    // is closed at once without a reply.
    static constexpr unsigned kAcceptQueueRoom = 16;

private:
    using Content = std::shared_ptr<const std::string>;
    struct CacheEntry {
        Content content;
        bool from_file = false;  // loaded by the server, so it may be evicted
    };

    void server_master_thread();
    void client_handler_thread();
    int open_listener();
    void serve_connection(int socket, const sockaddr_storage& peer);
    // As wait_fd for the next request of a kept-alive connection, but 0 as soon as another
    // connection waits for a handler.
    int wait_for_next_request(int socket, std::chrono::milliseconds timeout);
    // 1 keep reading on the connection, 0 close it.
    int answer_request(int socket, const sockaddr_storage& peer, char* text, bool last_request);
    Content cached(const std::string& name);
    // Caches a loaded file unless an entry exists; returns the content to send.
    Content keep_file(const std::string& name, Content content);
    void evict_files_locked();
    // False when a stop came first: the handler then leaves the connection alone.
    bool hold_socket(int socket);
    void release_socket(int socket);
    void shut_down_held_sockets();
    int send_content(int socket, const std::string& full_path, const std::string& content,
                     int keep_alive);
    int stream_file(int socket, int fd, const std::string& full_path, std::uint64_t size,
                    int keep_alive);
    void drain_queue();

    __httpdConfig m_config;
    HttpServerTiming m_timing;
    cfifo m_accept_queue;
    std::vector<std::jthread> m_handlers;
    std::jthread m_accept_thread;
    int m_thread_count = 0;
    std::atomic<bool> m_running{false};
    std::atomic<std::uint16_t> m_listening_port{0};
    // Requested by stop(); follows the outer request.
    kivo::libcommon::StopSignal m_stop;

    // The connections the handlers are serving, so that stop() can cut them short.
    std::mutex m_held_mutex;
    std::vector<int> m_held_sockets;

    mutable std::mutex m_cache_mutex;
    std::unordered_map<std::string, CacheEntry> m_cache;
    // Names of file entries, oldest first; names no longer file entries are skipped.
    std::deque<std::string> m_file_order;
    std::size_t m_file_bytes = 0;
    std::size_t m_file_cache_limit = kDefaultFileCacheLimit;
};

// Builds the variables and gives the request to the callback first; only when it leaves the
// request does the server echo "/json2" (-1). 0 when nobody answered, else the callback's
// result; a query too long for its working copy gets 400 (-1).
int http_internal_query(int socket, const sockaddr_storage& peer, const char* path,
                        const char* query, char* headers, char* host, const __httpdConfig& config);
