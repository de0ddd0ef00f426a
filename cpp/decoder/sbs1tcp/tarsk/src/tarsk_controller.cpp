// Filters frames for the feed, batches them into chunks and hands them to the endpoint.

#include "tarsk/tarsk_controller.h"

#include <utility>

#include <fmt/core.h>
#include <google/protobuf/stubs/common.h>
#include <libcommon/util_thread.h>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "tarsk/tarsk_configuration.h"

namespace kivo::tarsk {

// Collects decoded frames from the caller and turns them into datagrams for the endpoint on one
// loop thread. process only copies frames into an inbox behind a mutex; take_inbox moves them to
// the loop, where on_process filters them and the writer packs them into m_datagram_buffer. A
// batch leaves when the writer reports a full chunk or when the send timer finds it old enough,
// and both ways meet in send_mode_s_batch. Skip-list updates and reloads are posted, so they never
// run in the middle of a batch step. initialize starts the thread and terminate ends it for good.
TarskController::TarskController(std::shared_ptr<TarskConfiguration> configuration,
                                 const TarskEndpointFactory& make_endpoint,
                                 Dependencies dependencies, Options options)
    : m_configuration(std::move(configuration)),
      m_clock(*dependencies.clock),
      m_options(options),
      m_work(boost::asio::make_work_guard(m_io)),
      m_initialization_timer(m_io),
      m_send_timer(m_io),
      m_writer(std::make_unique<TarskRawWriter>(m_datagram_buffer)),
      m_endpoint(make_endpoint(*this)) {
    // The writer calls this with the finished chunk already in m_datagram_buffer, so true keeps
    // send_mode_s_batch from flushing again.
    m_writer->set_flush_callback([this] { send_mode_s_batch(true); });
}

TarskController::~TarskController() {
    terminate();
}

void TarskController::initialize() {
    // The exchange lets one caller through, so a second call can neither re-arm the timer nor
    // replace the running thread.
    if (m_initialized.exchange(true)) {
        return;
    }
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    m_initialization_timer.expires_after(m_options.initialization_delay);
    m_initialization_timer.async_wait(
        [this](const boost::system::error_code& error) { on_initialize(error); });
    m_configuration->set_refresh_callback([this] { config_reloaded(); });
    m_worker = std::jthread([this] {
        util::util_thread_set_name("tarsk-control");
        m_io.run();
    });
}

void TarskController::terminate() {
    if (m_terminated.exchange(true)) {
        return;
    }
    m_configuration->terminate();
    // The configuration outlives this controller.
    m_configuration->set_refresh_callback({});
    m_work.reset();
    m_io.stop();
    // terminate must not be called on the loop thread, which cannot join itself. Once the join
    // returns, no handler can hand the endpoint another datagram, so the endpoint is terminated
    // last.
    if (m_worker.joinable()) {
        m_worker.join();
    }
    m_endpoint->terminate();
}

bool TarskController::is_taking_frames() const {
    return m_started.load(std::memory_order_relaxed) && m_configuration->is_enabled() &&
           !m_terminated.load(std::memory_order_relaxed);
}

bool TarskController::is_df_selected(unsigned int df) const {
    // The range check comes first because shifting a 32-bit value by 32 or more is undefined. With
    // mask 0x20000, 17 gives 0x20000 >> 17 & 1 = 1 and is selected, while 11 gives 64 & 1 = 0.
    return df < 32 && (m_df_mask.load(std::memory_order_relaxed) >> df & 1U) != 0;
}

void TarskController::process(std::span<const kivo::libdecode::ModeSMessage> messages) {
    // After the end nothing runs the loop: posts would only pile up.
    if (messages.empty() || m_terminated.load(std::memory_order_relaxed)) {
        return;
    }
    bool wake = false;
    {
        const std::lock_guard lock(m_inbox_mutex);
        const std::size_t before = m_inbox.size();
        // The stamp belongs to the oldest waiting frame, so time spent in the inbox counts towards
        // the batch delay.
        if (before == 0) {
            m_inbox_since = m_clock.steady_now();
        }
        m_inbox.insert(m_inbox.end(), messages.begin(), messages.end());
        // True just for the call that crosses the threshold, so a filling inbox posts one wake-up,
        // not one per call. Smaller amounts wait until the send timer collects them.
        wake = before < kInboxWake && m_inbox.size() >= kInboxWake;
    }
    if (wake) {
        boost::asio::post(m_io, [this] { take_inbox(); });
    }
}

void TarskController::take_inbox() {
    std::chrono::steady_clock::time_point since;
    {
        const std::lock_guard lock(m_inbox_mutex);
        // Swapping keeps the lock short and lets both vectors reuse their capacity. It relies on
        // m_taken being empty here, or old frames would land back in the inbox.
        m_taken.swap(m_inbox);
        since = m_inbox_since;
    }
    for (const auto& message : m_taken) {
        on_process(message, since);
    }
    m_taken.clear();
}

void TarskController::update_selective_adsb_list(std::vector<unsigned int> addresses) {
    boost::asio::post(m_io, [this, addresses = std::move(addresses)] {
        m_skip_list.update_skip_list(addresses);
    });
}

void TarskController::update_selected_df_mask(unsigned int mask) {
    m_df_mask = mask;
}

void TarskController::config_reloaded() {
    boost::asio::post(m_io, [this] { on_config_reloaded(); });
}

void TarskController::on_initialize(const boost::system::error_code& error) {
    take_inbox();  // frames from before the start delay's end are dropped
    if (error != boost::asio::error::operation_aborted && m_configuration->is_enabled()) {
        m_endpoint->initialize();
        m_legacy_radar_id = m_configuration->get_legacy_radar_id();
        periodic_send();
    }
    // Set after take_inbox above, because on_process drops frames while m_ready is false.
    // m_started is the flag that is_taking_frames shows to outside callers.
    m_ready = true;
    m_started.store(true);
}

void TarskController::on_process(const kivo::libdecode::ModeSMessage& message,
                                 std::chrono::steady_clock::time_point arrival) {
    if (!m_configuration->is_enabled() || !m_ready ||
        message.timestamp_source != kivo::libdecode::e_timestamp_source_t::GPS_VALIDATED) {
        return;
    }
    if (m_skip_list.is_address_skipped(message.get_addr())) {
        return;
    }
    if (m_batch_start == kNoBatch) {
        m_batch_start = arrival;
    }
    // A full chunk is sent from inside push, through the flush callback.
    m_writer->push(message);
}

void TarskController::periodic_send() {
    // Re-arming cancels a wait still pending.
    m_send_timer.expires_after(m_batch_delay.get_delay_milliseconds());
    m_send_timer.async_wait(
        [this](const boost::system::error_code& error) { on_periodic_send(error); });
}

void TarskController::on_periodic_send(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    take_inbox();
    // With a delay of 50 ms, a batch begun at 100 ms is left alone by an expiry at 130 ms and sent
    // by the first one at or after 150 ms.
    if (m_configuration->is_enabled() && m_ready && m_writer->num_messages() > 0 &&
        m_clock.steady_now() >= m_batch_start + m_batch_delay.get_delay_milliseconds()) {
        send_mode_s_batch(false);
        start_fresh_batch();
        // send_mode_s_batch has re-armed the timer already.
        return;
    }
    periodic_send();
}

void TarskController::send_mode_s_batch(bool chunk_in_buffer) {
    if (!chunk_in_buffer && m_writer->num_messages() > 0) {
        m_writer->flush(true);
    }
    const std::string_view chunk = m_datagram_buffer.view();
    std::string datagram;
    datagram.reserve(2 + chunk.size());
    // The radar id goes out low byte first: 0x0201 becomes the bytes 01 02 in front of the chunk.
    datagram.push_back(static_cast<char>(m_legacy_radar_id & 0xFFU));
    datagram.push_back(static_cast<char>(m_legacy_radar_id >> 8 & 0xFFU));
    datagram.append(chunk);
    m_batch_delay.update_batches(static_cast<unsigned int>(datagram.size()));
    m_endpoint->send_receiver_data(std::move(datagram));
    // The chunk is a view into this stream, so the stream may be emptied only after the append has
    // copied it.
    m_datagram_buffer.str({});
    m_datagram_buffer.clear();
    periodic_send();
}

void TarskController::on_config_reloaded() {
    take_inbox();  // frames handed over before the reload: a disable drops them
    const bool enabled = m_configuration->is_enabled();
    const bool connected = m_endpoint->has_data_connection();
    // The wanted state is compared with the live data connection: on and connected passes the
    // reload on, on and unconnected starts the endpoint, off and connected stops it. Starting and
    // stopping both discard the half-filled batch, so no frames from before the switch are sent
    // after it.
    if (enabled && connected) {
        m_endpoint->config_reloaded();
    } else if (enabled) {
        fmt::print(
            "[i]PacketSender::on_config_reloaded(): Enabling previously disabled configuration "
            "for tarsk\n");
        start_fresh_batch();
        m_endpoint->initialize();
        // A feed first enabled after the start delay needs its send timer too; before the
        // delay, on_initialize starts it.
        if (m_ready) {
            periodic_send();
        }
    } else if (connected) {
        fmt::print(
            "[i]PacketSender::on_config_reloaded(): Disabling previously enabled configuration "
            "for tarsk\n");
        start_fresh_batch();
        m_endpoint->terminate();
    } else {
        return;
    }
    m_legacy_radar_id = m_configuration->get_legacy_radar_id();
}

void TarskController::start_fresh_batch() {
    m_writer->reset();
    m_batch_start = kNoBatch;
}

}  // namespace kivo::tarsk
