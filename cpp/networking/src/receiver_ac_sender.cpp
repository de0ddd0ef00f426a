// The legacy feed's sender: keeps its settings, starts and stops its network thread.

#include "networking/receiver_ac_sender.h"

#include <algorithm>

#include <fmt/format.h>
#include <libcommon/console_logger.h>
#include <libcommon/util_text.h>

#include "network_thread.h"

namespace kivo::networking {

// Holds the legacy feed's settings, passes some of them to a shared feed context and owns the
// network thread that runs connections on that context. configure has to come before start_thread,
// which copies servers, feed name, key and mode for the thread, so a change to those needs a new
// start. The thread also works through plain pointers to this object's running flag and stop
// request. Payloads do not touch the thread object: the push methods hand them to the context and
// then trigger a push.
ReceiverACSender::ReceiverACSender(std::shared_ptr<bs::BSContext> context, Seams seams)
    : m_context(std::move(context)), m_seams(seams), m_thread_stop(seams.outer_stop) {}

ReceiverACSender::~ReceiverACSender() {
    // The join has to come before the members go: the thread reads m_is_running and m_thread_stop
    // inside this object, and destroying a std::thread that is still joinable ends the process.
    stop_thread();
}

void ReceiverACSender::configure(std::vector<ACServer>&& servers, std::string feed_name,
                                 std::string key, std::int64_t interval,
                                 std::int64_t ground_interval, std::int64_t max_age, bool metadata,
                                 PROTO_MODE mode, bool filtering,
                                 kivo::libcommon::RadarId radar_id) {
    m_servers = std::move(servers);
    m_feed_name = std::move(feed_name);
    m_key = std::move(key);
    m_interval = interval;
    m_ground_interval = ground_interval;
    m_max_age = max_age;
    m_metadata = metadata;
    m_mode = mode;
    m_filtering = filtering;
    m_radar_id = radar_id;

    m_context->change_interval(static_cast<long>(interval), static_cast<long>(ground_interval));
    m_context->change_max_age(static_cast<long>(max_age));
    if (metadata) {
        m_context->network_toggle_meta_data(true);  // never switched off again
    }
    m_context->toggle_selective_adsb(filtering);
    m_context->set_radar_id(radar_id.value());

    std::string listed;
    for (const ACServer& server : m_servers) {
        // Gives "a:80,b:81," with a comma after the last entry too. The list is escaped as one
        // text when logged, so a control character in a host name cannot split the line.
        listed += fmt::format("{}:{},", server.host_name(), server.port);
    }
    // The key is a secret: it is never logged.
    kivo::libcommon::info(
        "Configured ReceiverACSender: {} feed: {}, send_interval: {}s/{}s, max age: {}s, send "
        "metadata: {}, mode: {}, filtering: {}",
        util::escape_control_chars(listed), shown_name(), m_interval, m_ground_interval, m_max_age,
        m_metadata, static_cast<int>(m_mode), m_filtering);
}

bool ReceiverACSender::is_same_config(const std::vector<ACServer>& servers,
                                      const std::string& feed_name, const std::string& key,
                                      std::int64_t interval, std::int64_t ground_interval,
                                      std::int64_t max_age, bool metadata, PROTO_MODE mode,
                                      bool filtering, kivo::libcommon::RadarId radar_id) const {
    if (servers.size() != m_servers.size()) {
        return false;
    }
    // Sorted copies ignore order but still count duplicates: {A, A, B} equals {B, A, A} but not
    // {A, B, B}, which a set would treat as the same. m_servers keeps its own order, the one in
    // which the network thread tries the servers.
    std::vector<ACServer> mine = m_servers;
    std::vector<ACServer> theirs = servers;
    std::sort(mine.begin(), mine.end());
    std::sort(theirs.begin(), theirs.end());
    return mine == theirs && mode == m_mode && feed_name == m_feed_name && key == m_key &&
           interval == m_interval && ground_interval == m_ground_interval && max_age == m_max_age &&
           metadata == m_metadata && filtering == m_filtering && radar_id == m_radar_id;
}

void ReceiverACSender::start_thread(std::shared_ptr<IACSenderSignal> signal) {
    // Checked before anything is changed. The network thread reads servers[0] and takes the index
    // modulo the list's size, so it must never get an empty list.
    if (m_servers.empty()) {
        throw ReceiverACSenderError("No hosts configured");
    }
    if (m_network_thread) {
        stop_thread();  // a thread that ended by itself still waits to be joined
    }
    // This undoes what stop_thread did and has to be finished before the thread exists. With the
    // flag still false the thread would leave before its first attempt; with an old stop request
    // pending, its back-off waits would end at once.
    m_context->start();
    m_thread_stop.reset();
    m_is_running.store(true);
    detail::NetworkThreadArgs args;
    args.servers = m_servers;
    args.feed_name = m_feed_name;
    args.key = m_key;
    args.mode = m_mode;
    args.signal = std::move(signal);
    args.context = m_context;
    args.is_running = &m_is_running;
    args.thread_stop = &m_thread_stop;
    args.outer_stop = m_seams.outer_stop;
    args.second = m_seams.second;
    m_network_thread = std::make_unique<std::thread>(detail::network_thread, std::move(args));
}

void ReceiverACSender::stop_thread() {
    kivo::libcommon::info("Stopping ReceiverACSender threads for feed {}", shown_name());
    // The flag goes first: when the request or the context's stop then ends a wait or a
    // connection, the thread already finds itself stopped and neither tries again nor calls the
    // signal.
    m_is_running.store(false);
    m_thread_stop.request();
    m_context->stop();
    if (!m_network_thread) {
        kivo::libcommon::debug("Stop called on non-running network thread for feed {}",
                               shown_name());
        return;
    }
    // The network thread cannot join itself (its signal may lead here).
    if (!m_network_thread->joinable() || m_network_thread->get_id() == std::this_thread::get_id()) {
        kivo::libcommon::warn("Cannot join network thread for feed {}", shown_name());
        // m_network_thread stays set, so a later stop from another thread can still join it.
        return;
    }
    m_network_thread->join();
    // A null pointer marks the thread as joined: the next stop returns early and the next start
    // has nothing to stop first.
    m_network_thread.reset();
    kivo::libcommon::info("Joined network thread for feed {}", shown_name());
}

std::string ReceiverACSender::shown_name() const {
    return util::escape_control_chars(m_feed_name);
}

void ReceiverACSender::push_pb_payload(kivo::proto::AC_KIVO_RECEIVER_FRAME_PAYLOAD&& payload) {
    // Handed over before the trigger, so that the push it asks for can include this payload.
    m_context->push_protobuf_payload(std::move(payload));
    m_context->trigger_network_push();
}

void ReceiverACSender::push_pb_payloads(
    std::span<kivo::proto::AC_KIVO_RECEIVER_FRAME_PAYLOAD> payloads) {
    if (payloads.empty()) {
        return;
    }
    m_context->push_protobuf_payloads(payloads);
    m_context->trigger_network_push();
}

}  // namespace kivo::networking
