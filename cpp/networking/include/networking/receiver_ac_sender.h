// The legacy feed's sender: its settings, its network thread and the payloads handed to it.

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <bs/bs_context.h>
#include <libcommon/cprotocol.h>
#include <libcommon/radar_id.h>
#include <libcommon/stop_signal.h>

#include "networking/ac_server.h"

namespace kivo::networking {

// How the legacy sender tells the feed-configuration side that it has given up.
class IACSenderSignal {
public:
    virtual ~IACSenderSignal() = default;
    virtual void signal_stop() = 0;
};

class ReceiverACSenderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the legacy sender's waits rest on.
struct ReceiverACSenderSeams {
    // The length of one second of the waits between connection attempts.
    std::chrono::steady_clock::duration second = std::chrono::seconds(1);
    // A further stop request the network thread watches (the process's); may be null.
    const kivo::libcommon::StopSignal* outer_stop = nullptr;
};

// The legacy feed as the rest of the program uses it: it keeps the feed's settings, hands them
// to the feed context and runs the network thread, which walks the server list and runs one
// connection after another.
//
// configure, is_same_config, start_thread and stop_thread belong to the feed-configuration
// side; push_pb_payload(s) and is_ready to the processing thread.
class ReceiverACSender {
public:
    using Seams = ReceiverACSenderSeams;

    static constexpr int kRefusedLogin = -100;

    explicit ReceiverACSender(std::shared_ptr<bs::BSContext> context, Seams seams = {});
    ~ReceiverACSender();
    ReceiverACSender(const ReceiverACSender&) = delete;
    ReceiverACSender& operator=(const ReceiverACSender&) = delete;

    void configure(std::vector<ACServer>&& servers, std::string feed_name, std::string key,
                   std::int64_t interval, std::int64_t ground_interval, std::int64_t max_age,
                   bool metadata, PROTO_MODE mode, bool filtering,
                   kivo::libcommon::RadarId radar_id);
    // The same servers the same number of times, in any order, and every other setting equal.
    bool is_same_config(const std::vector<ACServer>& servers, const std::string& feed_name,
                        const std::string& key, std::int64_t interval, std::int64_t ground_interval,
                        std::int64_t max_age, bool metadata, PROTO_MODE mode, bool filtering,
                        kivo::libcommon::RadarId radar_id) const;

    // Throws ReceiverACSenderError "No hosts configured" without servers.
    void start_thread(std::shared_ptr<IACSenderSignal> signal);
    // Ends the connection and the waits at once and joins the network thread. Safe without a
    // start and more than once.
    void stop_thread();

    void push_pb_payload(kivo::proto::AC_KIVO_RECEIVER_FRAME_PAYLOAD&& payload);
    // One pass's payloads, merged in order under one lock, then one cut attempt; moved from.
    void push_pb_payloads(std::span<kivo::proto::AC_KIVO_RECEIVER_FRAME_PAYLOAD> payloads);
    bool is_ready() const { return m_context->is_ready(); }

    const std::shared_ptr<bs::BSContext>& context() const { return m_context; }

private:
    // The feed name as log lines show it: it comes from the service's answer.
    std::string shown_name() const;

    bool m_filtering = false;
    bool m_metadata = false;
    PROTO_MODE m_mode = PROTO_MODE::ANY;
    std::int64_t m_interval = 0;
    std::int64_t m_ground_interval = 0;
    std::int64_t m_max_age = 0;
    std::string m_feed_name;
    std::string m_key;
    std::vector<ACServer> m_servers;
    std::unique_ptr<std::thread> m_network_thread;
    std::shared_ptr<bs::BSContext> m_context;
    kivo::libcommon::RadarId m_radar_id;

    Seams m_seams;
    // True while the network thread should go on.
    std::atomic<bool> m_is_running{false};
    // Requested by stop_thread, and with the outer stop: ends the network thread's waits.
    kivo::libcommon::StopSignal m_thread_stop;
};

namespace detail {

// The wait after a connection attempt, in seconds: the base plus 0 to 4 chosen uniformly.
std::int64_t backoff_seconds(std::int64_t base, std::mt19937& generator);

}  // namespace detail

}  // namespace kivo::networking
