// The legacy feed's batcher and the state its processing and network sides share.

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <kivo/proto/kivo.pb.h>
#include <libcommon/cprotocol.h>
#include <libcommon/csync.h>
#include <libcommon/stop_signal.h>

class Monitor;
namespace libcommon_impl {
class MonitorImpl;
}

namespace bs {

namespace detail {
class FeedConnection;
}

// The legacy feed's batcher and the state its two sides share: the processing thread merges
// aircraft payloads into the current batch and cuts batches; the network thread takes them,
// packs them into type-42 packets and runs the connection (network_loop).
//
// Lock order: the batch lock, then the wake-up lock; nothing is sent while either is held.
class BSContext {
public:
    enum class PayloadType : int { PROTOBUF = 1 };

    // An aircraft the service asked not to be sent for now.
    struct sIgnoredAC {
        std::int64_t until = 0;     // time-source seconds; valid while now is below it
        std::uint32_t hits = 0;     // how often it was held back since the entry was made
        bool has_position = false;  // whether the last payload held back had a position
    };

    using Payload = kivo::proto::AC_KIVO_RECEIVER_FRAME_PAYLOAD;
    using Batch = std::unordered_map<std::uint64_t, Payload>;
    using BatchPtr = std::shared_ptr<Batch>;
    using IgnoreList = std::unordered_map<std::uint32_t, sIgnoredAC>;
    using SteadyClock = std::chrono::steady_clock;

    // What the context's behaviour rests on; empty members take the production defaults.
    struct Seams {
        // Cut timing and the connection's waits; default std::chrono::steady_clock.
        std::function<SteadyClock::time_point()> steady_now;
        // Whole seconds since 1970 for the maximum age, the ignore list and the status keys;
        // default the program's clock, the one that stamps the receive times.
        std::function<std::int64_t()> time_source;
        // The length of one of the feed's seconds (intervals, syncs, idle passes).
        SteadyClock::duration second = std::chrono::seconds(1);
        // The log-in waits of the packet protocol.
        ProtocolTimeouts protocol;
        // A further stop request the connection watches (the process's); may be null.
        const kivo::libcommon::StopSignal* outer_stop = nullptr;
        // Ends the process for the self-kill option; default: flush the output and _exit.
        std::function<void(int status)> terminate_process;
    };

    // Each data packet carries at most this many bytes of frame.
    static constexpr std::size_t kMaxFrameBytes = 1300;

    // Use create_network_context.
    BSContext(PayloadType type, Seams seams);
    ~BSContext();
    BSContext(const BSContext&) = delete;
    BSContext& operator=(const BSContext&) = delete;

    // -1 for a null monitor; otherwise the connection writes its status keys to it, and the
    // monitor rewrites its file at most once a second.
    int enable_monitor(Monitor* monitor);
    int enable_monitor(libcommon_impl::MonitorImpl* monitor);
    // Configures the coverage statistics (default host and path, 600 s); starts them once.
    void enable_stats(const char* feed_id, char type, bool start);

    // An interval of 0 or below changes nothing; a ground interval of 0 or below takes the
    // interval.
    void change_interval(long interval, long ground_interval);
    void change_max_age(long max_age);
    void network_toggle_meta_data(bool on);
    void toggle_selective_adsb(bool on);
    void set_radar_id(std::uint64_t radar_id) { m_radar_id.store(radar_id); }

    // Before each start of the network thread: the connection may work again.
    void start();
    // Ends the connection: clears working, ends a connect or log-in in progress and wakes the
    // loop. Returns 0.
    int stop();

    // Processing thread. Merges one payload into the current batch under the aircraft's
    // address (or the key); a payload without `ac` or with key 0 is dropped.
    void push_protobuf_payload(Payload&& payload, std::optional<std::uint64_t> key = std::nullopt);
    // The same for each payload in turn, each under its aircraft's address, under one lock; the
    // payloads are moved from.
    void push_protobuf_payloads(std::span<Payload> payloads);
    // 1 when a batch was cut, queued and the loop woken; 0 otherwise.
    int trigger_network_push();

    // Network thread. Packs and sends one batch; the counters only grow. The number sent, or
    // -1 when a send failed (the packets sent before stay counted).
    int send_pb_structures(cprotocol& link, const BatchPtr& batch, unsigned& sent,
                           unsigned& packets, unsigned& outdated, unsigned& ignored);
    bool check_if_ac_ignored(std::int64_t now, std::uint32_t address, bool has_position);
    // One connection of the feed, from log-in to its end: the connect result when it failed
    // (-100: log-in refused), -1 when the switch to UDP failed, 0 when the link ended.
    int network_loop(const std::string& host, std::uint16_t port, const std::string& login,
                     const std::string& key, PROTO_MODE mode, const std::string& log_prefix);
    // Network thread only: the oldest queued batch (null when none), and the ignore list.
    BatchPtr take_batch();
    // After a send pass: the next cut may come.
    void mark_sent() { m_pending.store(false); }
    IgnoreList& ignore_list() { return m_ignored; }
    int number_udp_failures() const { return m_number_udp_failures; }

    bool is_ready() const { return m_ready.load(); }
    bool is_working() const { return m_working.load(); }
    bool is_pending() const { return m_pending.load(); }
    std::int32_t interval() const { return m_interval.load(); }
    std::int32_t ground_interval() const { return m_ground_interval.load(); }
    std::int32_t max_age() const { return m_max_age.load(); }
    bool metadata() const { return m_metadata.load(); }
    bool selective_adsb() const { return m_selective_adsb.load(); }
    bool stats_started() const { return m_stats_started.load(); }
    std::uint64_t radar_id() const { return m_radar_id.load(); }
    std::size_t queued_batches() const;
    std::int64_t now_seconds() const { return m_seams.time_source(); }

private:
    friend class detail::FeedConnection;

    SteadyClock::time_point steady_now() const { return m_seams.steady_now(); }
    // Under the batch lock: merges a payload that has `ac` and a key other than 0.
    void merge_locked(Payload&& payload, std::uint64_t key);
    // Under the batch lock: no pending cut, no current batch, nothing queued.
    void reset_batches();
    void wake_loop();
    libcommon_impl::MonitorImpl* monitor() const { return m_monitor.load(); }

    Seams m_seams;
    std::atomic<bool> m_stats_started{false};
    std::atomic<bool> m_metadata{false};
    std::atomic<bool> m_selective_adsb{false};
    std::atomic<std::int32_t> m_interval{5};
    std::atomic<std::int32_t> m_ground_interval{5};
    std::atomic<std::int32_t> m_max_age{15};
    PayloadType m_payload_type;
    std::atomic<std::uint64_t> m_radar_id{0};
    std::uint16_t m_legacy_id = 0;
    std::atomic<libcommon_impl::MonitorImpl*> m_monitor{nullptr};

    std::atomic<bool> m_pending{false};
    std::atomic<bool> m_working{true};
    std::atomic<bool> m_ready{false};

    mutable std::shared_mutex m_lock;  // the batches and the setters that take it
    csync m_wakeup{""};
    // Requested by stop(), and with the outer stop: ends a blocking connect, log-in or send of
    // the connection.
    kivo::libcommon::StopSignal m_link_stop;

    BatchPtr m_current;
    std::deque<BatchPtr> m_queue;
    // Read and written by the processing thread only (the cuts).
    SteadyClock::time_point m_last_full_push;
    SteadyClock::time_point m_last_partial_push;

    // The network thread's own.
    IgnoreList m_ignored;
    // Stream syncs that failed, over all connections; a positive answer resets it.
    int m_number_udp_failures = 0;
};

// Throws std::runtime_error for a payload type other than PROTOBUF.
std::shared_ptr<BSContext> create_network_context(BSContext::PayloadType type,
                                                  BSContext::Seams seams = {});

// "TCP", "UDP", "ANY" or "UDP-TRUNK"; any other value is "ANY".
const char* proto_mode_to_str(PROTO_MODE mode);

// The log-in password derived from the feed key: its SHA-1 digest as 40 lowercase hexadecimal
// digits, ":" and the feed protocol version "250". Never logged.
std::string feed_password(std::string_view key);

}  // namespace bs
