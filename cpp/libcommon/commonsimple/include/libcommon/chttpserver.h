#pragma once

// The embedded HTTP server of the local web interface and status pages.

#include <sys/socket.h>
#include <sys/types.h>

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
// without one). It answers (or refuses) through the reply functions called with its socket and
// returns non-zero; 0 leaves the request to the server. They build the answer, which the server
// then writes as the client takes it, so no callback waits for a client; `http_after_reply` runs an
// action once that answer has gone out.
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

namespace libcommon_impl {
class Answer;
class HttpConnection;
}  // namespace libcommon_impl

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
    // reset.
    std::chrono::milliseconds answer_time{30000};
    std::uint64_t answer_rate = 64 * 1024;
    // When the answers being written leave no room, each is judged by what its connection's
    // reader acknowledged over this last span, of it or of an answer before it: nothing while
    // bytes wait in the send queue, less than its share of `answer_rate`, or at least that share.
    // Each answer is sampled an eighth of it apart while it is being written.
    std::chrono::milliseconds pace_span{1000};
    // After its last answer a connection is closed this long after its send queue has emptied
    // (looked at every `linger_sample`), unless the peer closes first.
    std::chrono::milliseconds linger_after_empty{2000};
    std::chrono::milliseconds linger_sample{100};
    // Out of descriptors with nothing to close, the listener rests this long.
    std::chrono::milliseconds descriptor_pause{100};
    std::chrono::milliseconds descriptor_report{60000};
};

// What tests change of the server's sockets.
struct HttpServerSeams {
    // The send buffer of each accepted connection, where positive.
    int send_buffer_bytes = 0;
    // Where positive, accepts fail with EMFILE while the server holds this many connections.
    unsigned accept_fails_from = 0;
    // Opens the files it serves, as open(2) with a path and flags (empty: open(2)): tests that
    // run as root fail it as a file without permission fails.
    std::function<int(const char* path, int flags)> open_file;
    // Where set, the address an accepted connection is taken to come from, given the one it
    // comes from: peers that loopback cannot be, such as IPv6 hosts of a LAN.
    std::function<sockaddr_storage(const sockaddr_storage&)> peer_address;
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
    void set_seams(const HttpServerSeams& seams) { m_seams = seams; }
    const __httpdConfig& config() const { return m_config; }

    // The number of handler threads; -1 (errno set) when already started, the listen address is
    // neither IPv4 nor IPv6, or a thread cannot be created.
    int start(int handlers);
    // -1 when there is nothing to stop; otherwise ends and joins every thread and returns 0.
    // Prompt whatever the clients do: no thread of the server waits for a client.
    int stop();
    bool running() const { return m_running.load(std::memory_order_acquire); }
    // The port the server listens on once its listener is open (a listen port of 0 lets the
    // kernel choose); 0 before and after.
    std::uint16_t listening_port() const { return m_listening_port.load(); }
    // Connections with a complete request head in the queue for a handler.
    unsigned waiting_connections() const { return m_queued_heads.load(); }
    // Connections the accept thread holds: those whose next request head is not complete yet,
    // and those with a complete one that wait for room in the queue.
    unsigned pending_connections() const { return m_pending_count.load(); }
    // Answers the accept thread is writing, and connections past their last answer that it
    // keeps until the peer has read it.
    unsigned writing_connections() const { return m_writing_count.load(); }
    unsigned lingering_connections() const { return m_lingering_count.load(); }

    // 0 after a 200 reply, -1 after an error reply. `query` is not used. Into the answer being
    // built for `socket`: an owner's callback that leaves a request to the files.
    int handle_file(int socket, const char* path, const char* query, int keep_alive);
    int handle_file(libcommon_impl::Answer& answer, const char* path, bool keep_alive);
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
    // The connections the accept thread holds until their heads are complete. When it is full,
    // the longest-waiting one without a complete head of the peer with the most of them is
    // closed to make room for a new one; while it holds nothing but complete heads, no new
    // connection is accepted.
    static constexpr unsigned kPendingRoom = 64;
    // Answers being written. When a new one finds them all taken, one is reset: of the stalled
    // ones over the last `pace_span` if any, else of those behind `answer_rate`, else of all, the
    // one furthest behind the rate of the peer with the most of them.
    static constexpr unsigned kWritingRoom = 64;
    // Connections after their last answer. When full, the one that has lingered longest is closed.
    static constexpr unsigned kLingeringRoom = 64;
    // A lingering connection that has sent more than this since its last answer is closed: a
    // peer that never reads would otherwise have the accept thread read for it until the
    // answer's deadline.
    static constexpr std::size_t kLingeringBytes = 64 * 1024;

private:
    using Content = std::shared_ptr<const std::string>;
    struct CacheEntry {
        Content content;
        bool from_file = false;  // loaded by the server, so it may be evicted
        // The file it was loaded from: served only while its name still opens to that file.
        dev_t device = 0;
        ino_t inode = 0;
    };

    using Answer = libcommon_impl::Answer;
    using Connection = std::unique_ptr<libcommon_impl::HttpConnection>;
    // The accept thread's work: the connections it holds, reading heads, writing answers and
    // lingering after them.
    class AcceptLoop;
    friend class AcceptLoop;

    void server_master_thread();
    void client_handler_thread();
    int open_listener();
    // A handler's part: builds the answer to the request whose head the connection holds, as the
    // accept thread found it, and gives the connection back with it.
    void serve_request(Connection connection);
    void answer_request(Answer& answer, int socket, const sockaddr_storage& peer, char* text,
                        bool last_request);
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
    int send_content(Answer& answer, const std::string& full_path, Content content,
                     bool keep_alive);
    int stream_file(Answer& answer, kivo::file_io::UniqueFd file, const std::string& full_path,
                    std::uint64_t size, bool keep_alive);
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
    HttpServerSeams m_seams;
    std::atomic<unsigned> m_pending_count{0};
    std::atomic<unsigned> m_writing_count{0};
    std::atomic<unsigned> m_lingering_count{0};
    std::atomic<unsigned> m_queued_heads{0};
    std::atomic<unsigned> m_open_connections{0};
    // Readable when a handler has taken a connection from the queue, given one back with its
    // answer, or read a file's next piece.
    int m_wake_fd = -1;
    // Connections the handlers gave back with their answers, for the accept thread to write.
    std::mutex m_returned_mutex;
    std::vector<Connection> m_returned;

    mutable std::mutex m_cache_mutex;
    std::unordered_map<std::string, CacheEntry> m_cache;
    // Names of file entries, oldest first; names no longer file entries are skipped.
    std::deque<std::string> m_file_order;
    std::size_t m_file_bytes = 0;
    std::size_t m_file_cache_limit = kDefaultFileCacheLimit;
};

// Builds the variables and gives the request to the callback first; only when it leaves the
// request does the server echo "/json2" (-1). 0 when nobody answered, else the callback's
// result; a query too long for its working copy or holding a variable that decodes to a NUL byte
// gets 400 (-1).
int http_internal_query(libcommon_impl::Answer& answer, int socket, const sockaddr_storage& peer,
                        const char* path, const char* query, char* headers, char* host,
                        const __httpdConfig& config);
