// The control connection to the feed service, with back-off, replay and the data stream.

#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <libcommon/clock.h>
#include <libcommon/stop_signal.h>
#include <libcommon/tls_connection.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tarsk/on_disk_buffer.h"
#include "tarsk/tarsk_endpoint_interface.h"
#include "tarsk/tarsk_statistics.h"
#include "tarsk/tarsk_udp_stream.h"

namespace google::protobuf {
class Any;
}

namespace kivo::tarsk {

class TarskConfiguration;

// The endpoint's time base and pacing; tests shrink them.
struct TarskEndpointTimings {
    // A stored file goes out in slices of this many datagrams, one slice per pace interval, so a
    // replay never floods the socket or the link.
    std::size_t replay_slice = 16;
    std::chrono::steady_clock::duration replay_pace = std::chrono::milliseconds(50);
    // A server that does not finish the connect and the handshake in this time is given up.
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(30);
};

// The endpoint host's addresses as text, IPv6 first; empty when the name does not resolve.
using TarskResolver = std::function<std::vector<std::string>(const std::string& host)>;

struct TarskEndpointSettings {
    OnDiskBufferSettings buffer;
    TarskEndpointTimings timings;
    TarskResolver resolve;  // empty: the system's name resolution
    std::string ca_file;    // empty: the system CA bundle
    TarskStatisticsOptions statistics;
    // The seconds of the back-off table, the alive time-out and the replay period, and the
    // statistics' clock. Never null; it must outlive the endpoint.
    const kivo::libcommon::Clock* clock = &kivo::libcommon::steady_clock();
};

// The receiver's side of the feed's control channel: a TLS connection to the configured feed
// endpoint, authenticated with the sharing key, whose commands start the UDP data stream,
// answer pings and steer the controller. Every datagram goes out on the stream while it runs
// and into the on-disk buffer otherwise; the buffer is replayed while the stream runs.
// Failures are retried on a fixed back-off. All steps run on its own thread.
class TarskEndpoint final : public ITarskEndpoint,
                            public kivo::libcommon::ITLSConnectionCallback,
                            public IUdpDatagramListener {
public:
    // Delay before each consecutive reconnection, in seconds; one more failure gives up.
    static constexpr std::array<unsigned int, 11> kBackoffSeconds = {5,   10,  15,  30,  60,  90,
                                                                     120, 180, 240, 600, 1200};
    static constexpr unsigned int kAliveTimeoutSeconds = 120;
    static constexpr unsigned int kReplayPeriodSeconds = 5;

    // `stop` ends a name look-up and a statistics report under way; it outlives the endpoint.
    TarskEndpoint(ITarskControllerUpdates& controller,
                  std::shared_ptr<TarskConfiguration> configuration,
                  const kivo::libcommon::StopSignal& stop, TarskEndpointSettings settings);
    ~TarskEndpoint() override;
    TarskEndpoint(const TarskEndpoint&) = delete;
    TarskEndpoint& operator=(const TarskEndpoint&) = delete;

    void initialize() override;
    void config_reloaded() override;
    void terminate() override;
    void send_receiver_data(std::string datagram) override;
    bool has_data_connection() const override { return m_data_connection.load(); }

    void on_tls_connect_success() override;
    void on_tls_connect_failure() override;
    void on_tls_data_received(std::string payload) override;
    void on_udp_data_received(std::string datagram) override;

    const OnDiskMessageBuffer& buffer() const { return m_buffer; }

private:
    using Handler = void (TarskEndpoint::*)(const google::protobuf::Any& payload);

    void register_handlers();
    void on_initialize();
    void on_config_reloaded();
    void on_terminate();
    void on_connect_success();
    void on_connect_failure();
    void on_reconnect_timer_expired();
    void on_dispatch_endpoint_command(const std::string& bytes);
    void handle_setup_udp_connection(const google::protobuf::Any& payload);
    void handle_ping(const google::protobuf::Any& payload);
    void handle_icao_skip_list(const google::protobuf::Any& payload);
    void handle_downlink_format_list(const google::protobuf::Any& payload);
    bool resolve_ips();
    void run();
    void end_connection();
    void stop_data_stream();
    void set_next_ip();
    void setup_endpoint_alive_timer();
    void on_endpoint_alive_timer_expired();
    void on_send_receiver_data(std::string datagram);
    void send(std::string datagram);
    void setup_send_buffer_timer(std::chrono::steady_clock::duration delay);
    void on_send_buffer_timer_expired();
    void send_oldest_buffered_messages();
    std::chrono::steady_clock::duration seconds(unsigned int n) const;
    // Posts `step` unless the connection that reported it has been replaced meanwhile.
    void post_if_current(void (TarskEndpoint::*step)());

    ITarskControllerUpdates& m_controller;
    const std::shared_ptr<TarskConfiguration> m_configuration;
    const kivo::libcommon::StopSignal& m_stop;
    const TarskEndpointSettings m_settings;
    OnDiskMessageBuffer m_buffer;
    TarskStatistics m_statistics;
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    boost::asio::steady_timer m_reconnect_timer;
    boost::asio::steady_timer m_alive_timer;
    boost::asio::steady_timer m_send_buffer_timer;
    std::shared_ptr<kivo::libcommon::TLSConnection> m_connection;
    std::unique_ptr<TarskEndpointUDPStream> m_udp;
    std::string m_host;
    std::vector<std::string> m_addresses;
    std::uint16_t m_index = 0;
    std::map<int, Handler> m_handlers;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_data_connection{false};
    // Set from the handshake until the connection fails or is replaced; the alive time-out
    // runs while it is set, so a server silent after AUTH is not kept for ever.
    bool m_authenticated = false;
    std::uint32_t m_retry_count = 0;
    // Counts the connection objects; a report from an older one is stale.
    std::atomic<std::uint64_t> m_generation{0};
    // The rest of the stored file being replayed.
    std::deque<std::string> m_replay;
    std::jthread m_worker;
};

}  // namespace kivo::tarsk
