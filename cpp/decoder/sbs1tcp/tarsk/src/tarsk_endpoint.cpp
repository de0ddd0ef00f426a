// Runs the control connection: connect, handshake, commands, back-off and buffer replay.

#include "tarsk/tarsk_endpoint.h"

#include <exception>
#include <utility>

#include <fmt/core.h>
#include <kivo/proto/control_command.pb.h>
#include <libcommon/dns_resolve.h>
#include <libcommon/util_thread.h>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "tarsk/tarsk_configuration.h"

namespace kivo::tarsk {

namespace {

// Keeps a TLS control connection to the endpoint alive and sends receiver datagrams over UDP, or
// buffers them while the stream is down. Public calls and connection reports are posted to m_io,
// whose single thread runs the on_ and handle_ steps, so these share state without locks. After a
// successful handshake the receiver authenticates, and incoming commands are looked up in
// m_handlers; one of them starts the UDP stream and the replay of buffered datagrams. Failed
// connects and silence both enter on_connect_failure, which waits, retries, moves through the
// resolved addresses and finally gives up.
std::string serialised_command(kivo::proto::MessageType type,
                               const google::protobuf::Message* payload) {
    kivo::proto::ControlCommand command;
    command.set_message_type(type);
    // A null payload leaves the field unset, as the PING answer does. PackFrom stores the message
    // type beside the bytes, which is what lets UnpackTo refuse a wrong type on the receiving
    // side.
    if (payload != nullptr) {
        command.mutable_payload()->PackFrom(*payload);
    }
    return command.SerializeAsString();
}

}  // namespace

TarskEndpoint::TarskEndpoint(ITarskControllerUpdates& controller,
                             std::shared_ptr<TarskConfiguration> configuration,
                             const kivo::libcommon::StopSignal& stop,
                             TarskEndpointSettings settings)
    : m_controller(controller),
      m_configuration(std::move(configuration)),
      m_stop(stop),
      m_settings(std::move(settings)),
      m_buffer(m_settings.buffer),
      m_statistics(m_configuration, stop, {m_settings.clock}, m_settings.statistics),
      m_work(boost::asio::make_work_guard(m_io)),
      m_reconnect_timer(m_io),
      m_alive_timer(m_io),
      m_send_buffer_timer(m_io),
      m_udp(std::make_unique<TarskEndpointUDPStream>(*this)) {
    // These copies record what the connection was built for; on_config_reloaded compares them with
    // the new configuration.
    const auto network = m_configuration->get_network_endpoint();
    m_host = network.host;
    m_port = network.port;
    register_handlers();
    // The thread starts last, when the handler table and the other members are in place, because
    // its steps read them without a lock.
    m_worker = std::jthread([this] {
        util::util_thread_set_name("tarsk-endpoint");
        m_io.run();
    });
}

TarskEndpoint::~TarskEndpoint() {
    // The loop is stopped and joined first, so the clean-up below can run on the destroying thread
    // without racing a step. Steps still queued are not run.
    m_work.reset();
    m_io.stop();
    if (m_worker.joinable()) {
        m_worker.join();
    } else {
        fmt::print("[e]TarskEndpoint:dtor() Dtor called from other thread?\n");
    }
    // The loop is gone, so nothing else touches these any more.
    end_connection();
    m_udp->terminate();
}

void TarskEndpoint::register_handlers() {
    m_handlers[kivo::proto::SETUP_UDP_DATA_CONNECTION] =
        &TarskEndpoint::handle_setup_udp_connection;
    m_handlers[kivo::proto::PING] = &TarskEndpoint::handle_ping;
    m_handlers[kivo::proto::SKIP_POSITION_REPORTS] = &TarskEndpoint::handle_icao_skip_list;
    m_handlers[kivo::proto::SELECT_DOWNLINK_FORMATS] = &TarskEndpoint::handle_downlink_format_list;
}

std::chrono::steady_clock::duration TarskEndpoint::seconds(unsigned int n) const {
    return m_settings.clock->seconds(n);
}

void TarskEndpoint::initialize() {
    boost::asio::post(m_io, [this] { on_initialize(); });
}

void TarskEndpoint::config_reloaded() {
    boost::asio::post(m_io, [this] { on_config_reloaded(); });
}

void TarskEndpoint::terminate() {
    boost::asio::post(m_io, [this] { on_terminate(); });
}

void TarskEndpoint::send_receiver_data(std::string datagram) {
    boost::asio::post(m_io, [this, datagram = std::move(datagram)]() mutable {
        on_send_receiver_data(std::move(datagram));
    });
}

// Ties a report to the connection that was current when it came in. If it is queued under
// generation 4 and end_connection raises the counter to 5 before it runs, the step is dropped, so
// a dying connection cannot fail or authenticate its successor.
void TarskEndpoint::post_if_current(void (TarskEndpoint::*step)()) {
    boost::asio::post(m_io, [this, step, generation = m_generation.load()] {
        if (generation == m_generation.load()) {
            (this->*step)();
        }
    });
}

void TarskEndpoint::on_tls_connect_success() {
    post_if_current(&TarskEndpoint::on_connect_success);
}

void TarskEndpoint::on_tls_connect_failure() {
    post_if_current(&TarskEndpoint::on_connect_failure);
}

void TarskEndpoint::on_tls_data_received(std::string payload) {
    // The payload is moved into the handler because it is used later, on the loop; the generation
    // check is the one post_if_current makes.
    boost::asio::post(m_io, [this, payload = std::move(payload), generation = m_generation.load()] {
        if (generation == m_generation.load()) {
            on_dispatch_endpoint_command(payload);
        }
    });
}

void TarskEndpoint::on_udp_data_received(std::string datagram) {
    // The UDP stream reports from its own worker thread, so the datagram is posted here and then
    // takes the same command path as a TLS payload.
    boost::asio::post(
        m_io, [this, datagram = std::move(datagram)] { on_dispatch_endpoint_command(datagram); });
}

void TarskEndpoint::on_initialize() {
    const auto network = m_configuration->get_network_endpoint();
    m_host = network.host;
    m_port = network.port;
    // A full restart: the pending retry is dropped and the count goes back to zero, so the whole
    // back-off sequence is available again, even after an earlier give-up.
    m_reconnect_timer.cancel();
    m_retry_count = 0;
    m_data_connection = false;
    if (!resolve_ips()) {
        // A name that resolves to nothing now may later: retry on the back-off.
        on_connect_failure();
        return;
    }
    fmt::print("[i]TarskEndpoint::initialize: Issuing connection to: {}, IP: {}, port: {}\n",
               m_host, m_addresses[m_index], m_port);
    run();
}

bool TarskEndpoint::resolve_ips() {
    // The list is about to be replaced, so the index returns to the first entry. Users of m_index
    // must still check for an empty list, since a failed lookup leaves nothing at 0.
    m_index = 0;
    if (m_settings.resolve) {
        m_addresses = m_settings.resolve(m_host);
    } else {
        // Without this, addresses of an earlier lookup would stay in front of the new ones.
        m_addresses.clear();
        for (const auto& address : util::get_ips_from_dns(m_host, 0, &m_stop)) {
            m_addresses.push_back(address.address);
        }
    }
    fmt::print("[i]TarskEndpoint::resolve_ips(): Got: {} ip[s] for hostname: {}\n",
               m_addresses.size(), m_host);
    if (m_addresses.empty()) {
        fmt::print("[e]TarskEndpoint::initialize: Got empty list of IPs. Is hostname: {} valid?\n",
                   m_host);
        return false;
    }
    return true;
}

void TarskEndpoint::end_connection() {
    if (m_connection) {
        // The connection is told to end before the pointer is released, as its own pending work
        // may still hold a reference. Calling this without a connection is harmless and just
        // raises the generation.
        m_connection->schedule_for_termination();
        m_connection.reset();
    }
    // Whatever the old connection still had posted is stale from here on.
    ++m_generation;
    m_authenticated = false;
}

void TarskEndpoint::run() {
    if (m_addresses.empty()) {
        return;
    }
    // The old connection is ended, not just let go: its pending steps would keep it alive and
    // let its reports reach the new one.
    end_connection();
    m_connection = std::make_shared<kivo::libcommon::TLSConnection>(
        *this, kivo::libcommon::TLSConnectionSettings{m_settings.ca_file,
                                                      m_settings.timings.handshake_timeout});
    try {
        m_connection->initialize(m_addresses[m_index], m_port, m_host);
    } catch (const std::exception& error) {
        fmt::print("[e]TarskEndpoint::run(): Unusable address {}: {}\n", m_addresses[m_index],
                   error.what());
        // An address that cannot be used counts as a failed connect, so it goes through the same
        // back-off and the next address gets its turn.
        m_connection.reset();
        on_connect_failure();
        return;
    }
    m_connection->connect();
}

void TarskEndpoint::on_connect_success() {
    fmt::print(
        "[i]TarskEndpoint::on_connect_success: Successfully handshaked with endpoint. Authing "
        "receiver\n");
    m_retry_count = 0;
    // A reconnection still pending would tear this healthy connection down.
    m_reconnect_timer.cancel();
    m_authenticated = true;
    // Armed before the endpoint has sent any command, so an endpoint that accepts the connection
    // and then stays silent is noticed too.
    setup_endpoint_alive_timer();
    kivo::proto::AuthReceiver auth;
    auth.set_kivo_key(m_configuration->get_kivo_key());
    m_connection->schedule_for_sending(serialised_command(kivo::proto::AUTH, &auth));
}

void TarskEndpoint::on_connect_failure() {
    const std::uint32_t previous = m_retry_count;
    m_retry_count = previous + 1;
    m_authenticated = false;
    // This check also guards the index below. With n back-off entries, failures 1 to n use entries
    // 0 to n - 1, and failure n + 1 ends the attempts. The count stays high until on_initialize or
    // a successful connect resets it.
    if (m_retry_count > kBackoffSeconds.size()) {
        fmt::print(
            "Unable to establish connection to tarsk endpoint despite doing {} tries. "
            "Terminating.\n",
            kBackoffSeconds.size());
        on_terminate();
        return;
    }
    if (previous >= 1) {
        // The outage outlasted the first reconnection: stop streaming into it and keep the
        // datagrams in the buffer instead.
        stop_data_stream();
    }
    // The first failure waits for entry 0 and leaves the UDP stream running; the second waits for
    // entry 1 with the stream already stopped.
    m_reconnect_timer.expires_after(seconds(kBackoffSeconds[previous]));
    m_reconnect_timer.async_wait([this](const boost::system::error_code& error) {
        if (error != boost::asio::error::operation_aborted) {
            on_reconnect_timer_expired();
        }
    });
}

void TarskEndpoint::on_reconnect_timer_expired() {
    // The first retry goes to the same address and leaves the running stream alone, so a short
    // loss of the control connection does not interrupt the data.
    if (m_retry_count == 1 && m_udp->is_running()) {
        end_connection();
        run();
        return;
    }
    // Must come before set_next_ip: on_terminate cancels the reconnect timer, and set_next_ip may
    // arm it again when the lookup fails.
    on_terminate();
    set_next_ip();
    // An empty list means that set_next_ip has already reported the failure, so nothing more is
    // started here.
    if (m_addresses.empty()) {
        return;
    }
    run();
}

void TarskEndpoint::set_next_ip() {
    // With three addresses the index goes 0, 1, 2, and the next call resolves the name again and
    // starts from 0.
    if (!m_addresses.empty() && m_index + 1U < m_addresses.size()) {
        ++m_index;
        return;
    }
    // Every address was tried (or there was none): ask again, the name may have moved or come
    // back.
    if (!resolve_ips()) {
        on_connect_failure();
    }
}

void TarskEndpoint::stop_data_stream() {
    m_data_connection = false;
    m_send_buffer_timer.cancel();
    // From here is_running is false, so on_send_receiver_data puts new datagrams into the buffer.
    m_udp->terminate();
    // What was taken from disk and not sent yet goes back, so nothing is lost.
    while (!m_replay.empty()) {
        m_buffer.add_message_to_buffer(std::move(m_replay.front()));
        m_replay.pop_front();
    }
}

void TarskEndpoint::on_terminate() {
    // The alive timer is left running; when it expires it finds both connection flags false and
    // does nothing.
    end_connection();
    stop_data_stream();
    m_reconnect_timer.cancel();
}

void TarskEndpoint::on_config_reloaded() {
    const auto network = m_configuration->get_network_endpoint();
    // An unchanged address is no reason to interrupt a working data connection. Without one, the
    // reload restarts from a fresh lookup and a zero retry count, even if the address is the same.
    if (network.host == m_host && network.port == m_port && m_data_connection.load()) {
        return;
    }
    on_terminate();
    on_initialize();
}

void TarskEndpoint::on_dispatch_endpoint_command(const std::string& bytes) {
    kivo::proto::ControlCommand command;
    if (!command.ParseFromString(bytes)) {
        fmt::print(
            "[e]TarskEndpoint::on_dispatch_endpoint_command(): Unable to deserialize control "
            "command!\n");
        return;
    }
    const auto handler = m_handlers.find(command.message_type());
    if (handler == m_handlers.end()) {
        fmt::print(
            "[e]TarskEndpoint::on_dispatch_endpoint_command(): Cannot find handler for type: {}\n",
            static_cast<int>(command.message_type()));
        return;
    }
    (this->*handler->second)(command.payload());
    // Reached only by commands that parse and have a handler, so unreadable or unknown ones do not
    // count as a sign of life.
    setup_endpoint_alive_timer();
}

void TarskEndpoint::handle_setup_udp_connection(const google::protobuf::Any& payload) {
    kivo::proto::SetupUDPDataConnection setup;
    if (!payload.UnpackTo(&setup)) {
        fmt::print(
            "[e]TarskEndpoint::handle_setup_udp_connection(): Unable to deserialize message!\n");
        return;
    }
    // A command can arrive when the address list is empty, and m_index would then point at
    // nothing.
    if (m_addresses.empty()) {
        return;
    }
    m_data_connection = true;
    fmt::print(
        "[i]TarskEndpoint::handle_setup_udp_connection(): Starting udp pusher with port: {}\n",
        setup.port());
    // The stream goes to the address the control connection uses. A repeated command with the same
    // port finds the stream running and leaves it as it is.
    m_udp->run(m_addresses[m_index], static_cast<unsigned short>(setup.port() & 0xFFFF));
    setup_send_buffer_timer(seconds(kReplayPeriodSeconds));
}

void TarskEndpoint::handle_ping(const google::protobuf::Any&) {
    // A command can also come over UDP, when there may be no control connection to answer on.
    if (m_connection) {
        m_connection->schedule_for_sending(serialised_command(kivo::proto::PING, nullptr));
    }
}

void TarskEndpoint::handle_icao_skip_list(const google::protobuf::Any& payload) {
    kivo::proto::SkipPositionReports skip;
    if (!payload.UnpackTo(&skip)) {
        fmt::print("[e]TarskEndpoint::handle_icao_skip_list(): Unable to deserialize message!\n");
        return;
    }
    // The controller posts the list to its own loop, so this call does not wait for the update to
    // be applied.
    m_controller.update_selective_adsb_list(
        std::vector<unsigned int>(skip.icao_addresses().begin(), skip.icao_addresses().end()));
}

void TarskEndpoint::handle_downlink_format_list(const google::protobuf::Any& payload) {
    kivo::proto::SelectDownlinkFormats formats;
    if (!payload.UnpackTo(&formats)) {
        fmt::print(
            "[e]TarskEndpoint::handle_downlink_format_list(): Unable to deserialize message!\n");
        return;
    }
    m_controller.update_selected_df_mask(formats.downlink_format_mask());
}

void TarskEndpoint::setup_endpoint_alive_timer() {
    // Setting a new expiry cancels the pending wait, whose handler then sees operation_aborted and
    // returns. Each handled command therefore pushes the deadline back by the full timeout.
    m_alive_timer.expires_after(seconds(kAliveTimeoutSeconds));
    m_alive_timer.async_wait([this](const boost::system::error_code& error) {
        if (error != boost::asio::error::operation_aborted) {
            on_endpoint_alive_timer_expired();
        }
    });
}

void TarskEndpoint::on_endpoint_alive_timer_expired() {
    // With neither a data connection nor an authenticated control connection there is nothing to
    // close, and a failure reported here would start retries after a deliberate stop.
    if (!m_data_connection.load() && !m_authenticated) {
        return;
    }
    fmt::print("[i]TarskEndpoint::on_endpoint_alive_timer_expired(): Closing idle connection!\n");
    boost::asio::post(m_io, [this] { on_connect_failure(); });
}

void TarskEndpoint::on_send_receiver_data(std::string datagram) {
    if (m_udp->is_running()) {
        send(std::move(datagram));
    } else {
        m_buffer.add_message_to_buffer(std::move(datagram));
    }
}

void TarskEndpoint::send(std::string datagram) {
    // Live and replayed datagrams both pass here, so both are counted, at the moment they are
    // handed to the stream.
    m_statistics.update_stats(static_cast<unsigned int>(datagram.size()));
    m_udp->send(std::move(datagram));
}

void TarskEndpoint::setup_send_buffer_timer(std::chrono::steady_clock::duration delay) {
    m_send_buffer_timer.expires_after(delay);
    m_send_buffer_timer.async_wait([this](const boost::system::error_code& error) {
        if (error != boost::asio::error::operation_aborted) {
            on_send_buffer_timer_expired();
        }
    });
}

void TarskEndpoint::on_send_buffer_timer_expired() {
    send_oldest_buffered_messages();
    // A slice that leaves datagrams behind is followed by the short pace, an emptied queue by the
    // long period. With 250 datagrams and a slice of 100, runs send 100, 100 and 50, and the
    // buffer is asked again one period later.
    setup_send_buffer_timer(m_replay.empty() ? seconds(kReplayPeriodSeconds)
                                             : m_settings.timings.replay_pace);
}

void TarskEndpoint::send_oldest_buffered_messages() {
    if (!m_udp->is_running()) {
        return;
    }
    // The buffer is asked for more only once the previous load is sent, which keeps the load in
    // order and limits what is held in memory.
    if (m_replay.empty()) {
        for (auto& datagram : m_buffer.pop_oldest_buffered_messages()) {
            m_replay.push_back(std::move(datagram));
        }
    }
    // The slice bounds how much old data goes out in one step, so live datagrams posted to the
    // loop get their turn between slices.
    for (std::size_t n = 0; n < m_settings.timings.replay_slice && !m_replay.empty(); ++n) {
        send(std::move(m_replay.front()));
        m_replay.pop_front();
    }
}

}  // namespace kivo::tarsk
