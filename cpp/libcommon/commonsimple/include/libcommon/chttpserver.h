#pragma once

// The embedded HTTP server of the local web interface and status pages.

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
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
#include "libdecode/file_io.h"

// The owner's request handler, run on the handler threads for every parsed GET request before
// the server answers anything itself (also "/json2" and files): socket, peer, path (up to "?",
// not decoded), the decoded query variables "name=value" and their count, the request's header
// lines (all of them, CR LF separated, without the request line), and the Host value (null
// without one). It answers (or refuses) by writing a complete reply and returning non-zero; 0
// leaves the request to the server. The socket does not block: the reply functions write on it,
// within the time one answer may take.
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

// One accepted connection, held by the accept thread until its next request head is complete,
// then by a handler: it carries the bytes received on it that no answer has used yet. It owns the
// descriptor, which its destruction shuts down and closes.
class cfifomsg_http_client : public cfifomsg {
public:
    cfifomsg_http_client(int socket, const sockaddr_storage& peer)
        : m_socket(socket), m_peer(peer) {}
    ~cfifomsg_http_client() override;
    cfifomsg_http_client(const cfifomsg_http_client&) = delete;
    cfifomsg_http_client& operator=(const cfifomsg_http_client&) = delete;
    const char* type() const override { return "cfifomsg_http_client"; }
    int socket() const { return m_socket; }
    const sockaddr_storage& peer() const { return m_peer; }

    std::string_view received() const { return {m_buffer.data(), m_held}; }
    // Takes what has arrived without waiting, up to the room of one request: the bytes added,
    // 0 when the peer has closed or there is no room, -1 when nothing is there (errno EAGAIN) or
    // the connection failed.
    long receive();
    // Drops the bytes an answered request took; what followed stays for the next.
    void consume(std::size_t bytes);
    // Ends the connection at once, dropping what it has not sent yet.
    void abort();

    int answered = 0;  // requests answered on the connection

private:
    int m_socket;
    sockaddr_storage m_peer;
    std::array<char, libcommon_impl::kMaxRequestBytes> m_buffer{};
    std::size_t m_held = 0;
};

// Waits of the server; tests shorten them.
struct HttpServerTiming {
    std::chrono::milliseconds bind_first_wait{1000};
    std::chrono::milliseconds bind_wait_step{5000};
    // A bind that fails when the next wait would reach this gives up.
    std::chrono::milliseconds bind_give_up_wait{36000};
    // The longest the accept thread waits before it looks at its flag.
    std::chrono::milliseconds accept_tick{3000};
    std::chrono::milliseconds queue_wait{5000};
    // A connection that has not completed the head of its next request this long after its
    // accept, or after its last answer, is closed without a reply.
    std::chrono::milliseconds head_deadline{10000};
    // One answer, header and body, is written within `answer_time` of its first byte, or within
    // its size at `answer_rate` bytes a second where that is longer; otherwise its connection is
    // closed.
    std::chrono::milliseconds answer_time{30000};
    std::uint64_t answer_rate = 64 * 1024;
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
    // Connections with a complete request head in the queue for a handler.
    unsigned waiting_connections() const { return m_accept_queue.count(); }
    // Connections the accept thread holds: those whose next request head is not complete yet,
    // and those with a complete one that wait for room in the queue.
    unsigned pending_connections() const { return m_pending_count.load(); }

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
    // Connections with a complete request head wait in order for a handler, this many in the
    // queue; more wait with the accept thread.
    static constexpr unsigned kAcceptQueueRoom = 16;
    // The connections the accept thread holds. When it is full, the one that has waited longest
    // for its request head is closed to make room for a new one; while it holds nothing but
    // complete heads, no new connection is accepted.
    static constexpr unsigned kPendingRoom = 64;

private:
    using Content = std::shared_ptr<const std::string>;
    struct CacheEntry {
        Content content;
        bool from_file = false;  // loaded by the server, so it may be evicted
        // The file it was loaded from: served only while its name still opens to that file.
        dev_t device = 0;
        ino_t inode = 0;
    };

    using Connection = std::unique_ptr<cfifomsg_http_client>;
    struct Pending;

    void server_master_thread();
    void client_handler_thread();
    int open_listener();
    // The accept thread's part: the connections it holds until their heads are complete.
    void take_back_returned(std::vector<Pending>& pending);
    void close_expired(std::vector<Pending>& pending);
    void queue_complete(std::vector<Pending>& pending);
    void accept_new(int listener, std::vector<Pending>& pending);
    // Reads what has arrived; false when the connection is done with (closed, or refused).
    bool read_head(Pending& entry);
    // A handler's part: answers the request whose head the connection holds, then closes it or
    // gives it back to the accept thread.
    void serve_request(Connection connection);
    // 1 when the connection may carry another request, 0 close it.
    int answer_request(int socket, const sockaddr_storage& peer, char* text, bool last_request);
    void give_back(Connection connection);
    void wake_accept_thread();
    CacheEntry cached(const std::string& name);
    // Caches a loaded file; an entry of the owner's, or one of the same file, stays. Returns the
    // content to send.
    Content keep_file(const std::string& name, const CacheEntry& loaded);
    // Drops the file entry unless it has been replaced since it was looked up.
    void forget_file(const std::string& name, const Content& seen);
    void forget_file_locked(const std::string& name);
    void evict_files_locked();
    // False when a stop came first: the handler then leaves the connection alone.
    bool hold_socket(int socket);
    void release_socket(int socket);
    void shut_down_held_sockets();
    int send_content(int socket, const std::string& full_path, Content content, int keep_alive);
    int stream_file(int socket, kivo::file_io::UniqueFd file, const std::string& full_path,
                    std::uint64_t size, int keep_alive);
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
    std::atomic<unsigned> m_pending_count{0};
    // Readable when a handler has taken a connection from the queue or given one back.
    int m_wake_fd = -1;
    // Kept-alive connections that the handlers gave back, for the accept thread to take.
    std::mutex m_returned_mutex;
    std::vector<Connection> m_returned;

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
