// One connection of the legacy feed: log-in, sending the cut batches, stream syncs, pings, the
// filter exchange and the watch for a dead link.
#include "feed_connection.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include <libcommon/console_logger.h>
#include <libcommon/impl/monitor_impl.h>
#include <libcommon/options.h>
#include <libcommon/util_text.h>

#include "filter_exchange.h"

namespace bs::detail {

namespace {

constexpr int kIdleSecondsBeforePing = 30;
constexpr int kPingsBeforeSelfKill = 30;
constexpr int kSecondsPerPing = 30;
constexpr std::int64_t kFilterReplyWait = 30;
constexpr std::int64_t kFilterRequestInterval = 60;
constexpr std::uint8_t kResultType = 0;
constexpr std::uint8_t kStatsType = 33;

std::uint8_t random_sub_id() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<std::uint8_t>(generator());
}

const char* link_kind(const cprotocol& link, PROTO_MODE mode) {
    if (mode == PROTO_MODE::UDP_TRUNK) {
        return "UDP-TRUNK";
    }
    return link.isUDP() ? "UDP" : "TCP";
}

}  // namespace

FeedConnection::FeedConnection(BSContext& context, const std::string& host, std::uint16_t port,
                               const std::string& login, const std::string& key, PROTO_MODE mode,
                               const std::string& prefix)
    : m_context(context),
      m_host(host),
      m_port(port),
      m_login(login),
      m_key(key),
      m_mode(mode),
      m_prefix(prefix),
      m_active(mode != PROTO_MODE::UDP_TRUNK),
      m_sync(context.m_number_udp_failures, SyncSchedule::kStartInterval, context.steady_now()),
      m_last_filter_request(context.steady_now()) {
    m_link.setStopSignal(&context.m_link_stop);
    m_link.setTimeouts(context.m_seams.protocol);
}

template <typename V>
void FeedConnection::status(const char* key, const V& value) {
    if (libcommon_impl::MonitorImpl* monitor = m_context.monitor(); monitor != nullptr) {
        monitor->set(key, value);
    }
}

bool FeedConnection::stop_requested() const {
    const kivo::libcommon::StopSignal* outer = m_context.m_seams.outer_stop;
    return !m_context.m_working.load() || (outer != nullptr && outer->requested());
}

std::int64_t FeedConnection::seconds_since(TimePoint then) const {
    return (m_context.steady_now() - then) / m_context.m_seams.second;
}

int FeedConnection::run() {
    if (const int opened = open(); opened != 0) {
        return opened;
    }
    try {
        work();
    } catch (...) {
        end_link();  // the caller logs what went wrong
        throw;
    }
    end_link();
    return 0;
}

int FeedConnection::open() {
    const std::string password = feed_password(m_key);
    std::array<char, 512> err{};
    std::strncpy(err.data(), "Could not connect feed!", err.size() - 1);
    // The host and the login come from the service's configuration, like the refusal text below.
    const std::string shown_host = util::strip_control_chars(m_host);

    say("{}[n]{}@{}:{}/{}\n", m_prefix, util::escape_control_chars(m_login), shown_host, m_port,
        proto_mode_to_str(m_mode));
    status("feed_status", "connecting");
    status("feed_current_server", shown_host);
    status("feed_last_attempt_time", m_context.now_seconds());
    say("{}[n]connecting\n", m_prefix);
    const int rc =
        m_link.connect(m_host.c_str(), m_port, m_login.c_str(), password.c_str(), err, m_mode);
    if (rc < 0) {
        const std::string reason = util::strip_control_chars(err.data());
        say("{}[n]Error: {} (result {}, fd {})\n", m_prefix, reason, rc, m_link.descriptor());
        status("feed_status", "failure");
        status("feed_status_code", rc);
        status("feed_status_message", reason);
        return rc;
    }
    say("{}[n]connected via {} (fd {})\n", m_prefix, link_kind(m_link, m_mode),
        m_link.descriptor());

    if (m_mode == PROTO_MODE::ANY && m_context.m_number_udp_failures <= 3 && !m_link.isUDP()) {
        say("{}[n]switching to UDP\n", m_prefix);
        if (m_link.switch2UDP() < 0) {
            m_link.disconnect();
            return -1;
        }
        if (!m_link.isUDP()) {
            say("{}[n]switching to UDP denied\n", m_prefix);
            m_sync.set_interval(SyncSchedule::kDeniedUdpInterval);
        }
    }

    status("feed_configured_mode", proto_mode_to_str(m_mode));
    status("feed_current_mode", link_kind(m_link, m_mode));
    status("feed_status", "connected");
    status("feed_last_connected_time", m_context.now_seconds());
    status("feed_status_message", "");

    // Nothing cut before this link is sent on it.
    m_context.reset_batches();
    // Settled before the link shows ready, so whoever sees it ready sees the trunk's setting.
    if (m_mode == PROTO_MODE::UDP_TRUNK) {
        m_context.toggle_selective_adsb(false);
    }
    // Idle time counts from before the link shows ready: whoever sees it ready and lets time
    // pass must see that time counted.
    m_idle_since = m_context.steady_now();
    m_context.m_ready.store(true);
    say("{}[n]working\n", m_prefix);
    return 0;
}

void FeedConnection::work() {
    for (;;) {
        if (!poll_link()) {
            return;
        }
        // The link is polled without the wake-up lock, so a cut never waits for the network.
        // A cut sets pending before it takes the lock: checked under it, no wake-up is lost.
        // Only a cut or a stop ends the wait early. A wake-up that finds neither (the signal of
        // a cut the last pass already took, or a spurious one) waits out the rest of the second
        // instead of passing for a keep-alive.
        bool woken = true;
        {
            const std::unique_lock lock(m_context.m_wakeup);
            const auto deadline = std::chrono::steady_clock::now() + m_context.m_seams.second;
            while (woken && !m_context.m_pending.load() && m_context.m_working.load()) {
                woken = m_context.m_wakeup.wait_for(deadline - std::chrono::steady_clock::now());
            }
        }
        const bool pending = m_context.m_pending.load();
        if (!woken && !pending) {
            if (!idle_second()) {
                return;
            }
        } else {
            if (stop_requested()) {
                say("{}[n]busy\n", m_prefix);
                return;
            }
            if (pending && !send_pass()) {
                return;
            }
        }

        if (stop_requested() || m_sync.exhausted()) {
            return;
        }
        if (m_pings > kPingsBeforeSelfKill &&
            std::strcmp(libcommon_impl::lc_arg("self-kill", "no"), "yes") == 0) {
            say("{}[n]No input data for {} minutes, terminating!", m_prefix,
                m_pings * kSecondsPerPing / 60);
            std::fflush(stdout);
            m_context.m_working.store(false);
            m_context.wake_loop();
            m_context.m_seams.terminate_process(1);
            return;
        }
    }
}

bool FeedConnection::poll_link() {
    sPacket packet;
    const int rc = m_link.nextPacket(&packet, 0);
    if (rc > 0) {
        const std::int64_t now = m_context.now_seconds();
        if (m_filter_pending && packet.type() == kFilterPacketType) {
            const std::size_t words = apply_filter_reply(packet, m_context.m_ignored, now);
            if (words > 0) {
                say("{}[i]filtering out {} overlapping AC (saving bandwidth)\n", m_prefix, words);
            }
            m_filter_pending = false;
        } else if (m_sync.pending() &&
                   (packet.type() == kResultType || packet.type() == kStatsType)) {
            const bool positive = m_link.isOK(&packet);
            say("{}[n]syncing stream result: {}\n", m_prefix, positive ? 1 : 0);
            m_sync.answered(positive, m_context.steady_now());
        }
        return true;
    }
    // A closed, reset or failed link is over now: waiting for the sync time-outs would only
    // send into a dead socket. Strangers' datagrams and a malformed datagram are passed over.
    const bool datagrams = m_link.isUDP() || m_mode == PROTO_MODE::UDP_TRUNK;
    if (rc < 0 && rc != -4 && !(rc == -2 && datagrams)) {
        if (stop_requested()) {
            say("{}[n]busy\n", m_prefix);  // the stop ended the receive
        } else {
            say("{}[n]link lost (receive result {})\n", m_prefix, rc);
        }
        return false;
    }
    if (m_filter_pending && seconds_since(m_last_filter_request) >= kFilterReplyWait) {
        m_filter_pending = false;
    }
    if (m_sync.timed_out(m_context.steady_now(), m_context.m_seams.second)) {
        m_sync.time_out(m_context.steady_now());
        say("{}[n]syncing stream: timeout\n", m_prefix);
    }
    return true;
}

bool FeedConnection::idle_second() {
    if (!m_active) {
        return true;
    }
    if (seconds_since(m_idle_since) < kIdleSecondsBeforePing) {
        return true;
    }
    if (m_sync.pending()) {
        return false;  // the last ping is still unanswered
    }
    ++m_pings;
    say("{}[n]ping {}\n", m_prefix, m_pings);
    return keepalive_sync();
}

bool FeedConnection::keepalive_sync() {
    // Taken before the ping leaves: time that passes once the peer has it counts as idle.
    const TimePoint sent_at = m_context.steady_now();
    const int rc =
        m_link.noop_stat_async(m_sync.count(), static_cast<long>(m_context.now_seconds()));
    m_sync.sent(sent_at, true);
    if (rc <= 0) {
        return false;
    }
    m_idle_since = sent_at;
    return true;
}

bool FeedConnection::send_filter_request() {
    sPacket request = make_filter_request(m_context.m_ignored, random_sub_id());
    const int rc = m_link.send_packet(request);
    m_filter_pending = true;
    m_last_filter_request = m_context.steady_now();
    return rc > 0;
}

bool FeedConnection::send_pass() {
    // Idle time counts from before anything of this pass leaves, as for a ping.
    const TimePoint pass_start = m_context.steady_now();
    unsigned sent = 0;
    unsigned packets = 0;
    unsigned outdated = 0;
    unsigned ignored = 0;
    std::size_t total = 0;
    bool link_ok = true;
    while (const BSContext::BatchPtr batch = m_context.take_batch()) {
        total += batch->size();
        if (m_context.send_pb_structures(m_link, batch, sent, packets, outdated, ignored) < 0) {
            // The link is over; what is left goes with the next connection's start.
            say("{}[n]link lost (send failed)\n", m_prefix);
            link_ok = false;
            break;
        }
    }
    const std::int64_t now = m_context.now_seconds();
    if (packets > 0 || ignored > 0) {
        say("{}[i]sent {},{} AC\n", m_prefix, sent, ignored);
        kivo::libcommon::debug("sent {} of {} aircraft, {} ignored, {} outdated", sent, total,
                               ignored, outdated);
        if (link_ok && m_context.m_selective_adsb.load() && !m_filter_pending &&
            seconds_since(m_last_filter_request) >= kFilterRequestInterval) {
            link_ok = send_filter_request();
        }
    }
    status("feed_last_ac_sent_num", sent);
    status("feed_last_ac_sent_time", now);

    if (link_ok && m_active && seconds_since(m_sync.last()) >= m_sync.interval()) {
        if (!m_sync.pending()) {
            const int rc = m_link.noop_stat_async(m_sync.count(), static_cast<long>(now));
            m_sync.sent(m_context.steady_now(), rc == 1);
            say("{}[n]syncing stream async: {}\n", m_prefix, rc);
            link_ok = rc > 0;
        }
        purge_expired(m_context.m_ignored, now);
    }
    m_pings = 0;
    m_context.mark_sent();
    if (!link_ok) {
        return false;
    }
    m_idle_since = pass_start;
    return true;
}

void FeedConnection::end_link() {
    m_context.m_ready.store(false);
    say("{}[n]disconnected\n", m_prefix);
    status("feed_status", "disconnected");
    status("feed_last_disconnected_time", m_context.now_seconds());
    m_link.disconnect();
}

}  // namespace bs::detail

namespace bs {

int BSContext::network_loop(const std::string& host, std::uint16_t port, const std::string& login,
                            const std::string& key, PROTO_MODE mode,
                            const std::string& log_prefix) {
    detail::FeedConnection connection(*this, host, port, login, key, mode, log_prefix);
    return connection.run();
}

}  // namespace bs
