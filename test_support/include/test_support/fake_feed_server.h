// A fake upstream of the legacy feed on loopback that records what arrives and plays faults.

#pragma once

// A fake upstream of the legacy feed on loopback: a TCP listener and a UDP socket on one
// kernel-chosen port, served by one thread. It speaks the log-in, the UDP switch, stream syncs
// and the filter exchange, records what arrives, and plays the faults a real service shows.
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <kivo/proto/kivo.pb.h>
#include <libcommon/packet.h>

#include <test_support/net_test_peers.h>

namespace feed_test {

using Clock = std::chrono::steady_clock;
using net_test::Wire;

enum class SyncAnswer { positive, negative, silent };

// How the server behaves towards the sessions that start after it is set.
struct Script {
    std::int32_t login_code = 1;  // below 0 refuses the log-in with this code
    std::string refusal_text = "Bad key";
    // The answer to a request for UDP: a result code (0 keeps the port), none denies it.
    std::optional<std::int32_t> udp_switch;
    bool udp_login = false;  // answer UDP log-ins (else they go unanswered)
    bool hello = true;       // a TCP session that gets no hello stands silent from the start
    SyncAnswer sync = SyncAnswer::positive;
    std::vector<std::uint32_t> filter_reply;  // addresses the filter reply names
    bool answer_filters = true;
    // From this many data packets of a session on (counted from its start): close it, reset
    // it after half a packet, or stop reading and answering it (the link stays open).
    int close_after_data = -1;
    int reset_after_data = -1;
    int silent_after_data = -1;
};

struct Event {
    Clock::time_point at;
    int session = 0;  // 1 for the first TCP session
    bool udp = false;
    std::uint8_t type = 0;
    std::vector<std::uint8_t> payload;
};

class FakeFeedServer {
public:
    FakeFeedServer() {
        m_port = net_test::local_port(m_tcp.get());
        m_udp = net_test::udp_peer(AF_INET, m_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~FakeFeedServer() {
        {
            const std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_thread.join();
    }
    FakeFeedServer(const FakeFeedServer&) = delete;
    FakeFeedServer& operator=(const FakeFeedServer&) = delete;

    std::uint16_t port() const { return m_port; }

    void set_script(Script script) {
        const std::lock_guard lock(m_mutex);
        m_script = std::move(script);
    }

    std::vector<Event> events() const {
        const std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<Event> events_of(std::uint8_t type) const {
        std::vector<Event> found;
        for (auto& e : events()) {
            if (e.type == type) {
                found.push_back(e);
            }
        }
        return found;
    }
    int sessions() const {
        const std::lock_guard lock(m_mutex);
        return m_sessions;
    }
    int logins() const {
        const std::lock_guard lock(m_mutex);
        return m_logins;
    }

    // Waits until the condition over the events holds; false when the time ran out.
    bool wait_until(const std::function<bool(const std::vector<Event>&)>& holds,
                    std::chrono::milliseconds limit) const {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return holds(m_events); });
    }
    bool wait_for_count(std::uint8_t type, std::size_t n, std::chrono::milliseconds limit) const {
        return wait_until([&](const std::vector<Event>& all) { return count(all, type) >= n; },
                          limit);
    }
    static std::size_t count(const std::vector<Event>& all, std::uint8_t type) {
        std::size_t n = 0;
        for (const auto& e : all) {
            n += e.type == type ? 1 : 0;
        }
        return n;
    }

    // The aircraft frames of the data packets that arrived.
    std::vector<kivo::proto::AC_KIVO_RECEIVER_FRAME> frames() const {
        std::vector<kivo::proto::AC_KIVO_RECEIVER_FRAME> out;
        for (const auto& e : events_of(kAircraftData)) {
            kivo::proto::AC_KIVO_RECEIVER_FRAME frame;
            frame.ParseFromArray(e.payload.data(), static_cast<int>(e.payload.size()));
            out.push_back(std::move(frame));
        }
        return out;
    }

    static constexpr std::uint8_t kAircraftData = 42;
    static constexpr std::uint8_t kFilter = 41;
    static constexpr std::uint8_t kSync = PT_NOOP_STAT;
    // Pseudo-events: a TCP session began, its log-in was accepted, its link ended.
    static constexpr std::uint8_t kAccepted = 199;
    static constexpr std::uint8_t kLoggedIn = 200;
    static constexpr std::uint8_t kClosed = 201;

private:
    static Wire result(std::int32_t code, const std::string& text = {}) {
        Wire w{.type = PT_RESULT, .payload = net_test::le32(code)};
        if (!text.empty()) {
            for (const char c : text) {
                w.payload.push_back(static_cast<std::uint8_t>(c));
            }
            w.payload.push_back(0);
        }
        return w;
    }

    void record(bool udp, std::uint8_t type, std::vector<std::uint8_t> payload = {}) {
        const std::lock_guard lock(m_mutex);
        m_events.push_back({Clock::now(), m_sessions, udp, type, std::move(payload)});
        if (type == kLoggedIn) {
            ++m_logins;
        }
        m_changed.notify_all();
    }

    Script script() const {
        const std::lock_guard lock(m_mutex);
        return m_script;
    }
    bool done() const {
        const std::lock_guard lock(m_mutex);
        return m_done;
    }

    void end_session(bool reset) {
        if (reset) {
            const linger hard{1, 0};
            ::setsockopt(m_conn.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        m_conn.reset();
        record(false, kClosed);
    }

    // The answer to one packet of the client, or none.
    std::optional<Wire> answer(const Wire& in, const Script& s, bool udp) {
        switch (in.type) {
            case PT_LOGIN:
            case PT_LOGIN_ALT:
            case PT_LOGIN_UDP:
                return std::nullopt;  // handled by the callers
            case PT_UDP_REQUEST:
                return result(s.udp_switch.value_or(-1));
            case PT_NOOP_STAT:
                if (s.sync == SyncAnswer::positive) {
                    return Wire{.type = PT_STATS,
                                .payload = net_test::concat(net_test::le32(1), net_test::le32(2))};
                }
                if (s.sync == SyncAnswer::negative) {
                    return result(-1);
                }
                return std::nullopt;
            case kFilter: {
                if (!s.answer_filters) {
                    return std::nullopt;
                }
                Wire reply{.type = kFilter};
                for (const auto address : s.filter_reply) {
                    reply.payload = net_test::concat(reply.payload, net_test::le32(address));
                }
                return reply;
            }
            default:
                (void)udp;
                return std::nullopt;
        }
    }

    void serve_tcp_packet(const Wire& in) {
        const Script s = script();
        record(false, in.type, in.payload);
        if (in.type == PT_LOGIN || in.type == PT_LOGIN_ALT) {
            if (s.login_code < 0) {
                net_test::write_all(m_conn.get(), result(s.login_code, s.refusal_text).bytes());
                end_session(false);
                return;
            }
            net_test::write_all(m_conn.get(), result(1).bytes());
            net_test::write_all(m_conn.get(),
                                Wire{.type = PT_KEY, .payload = net_test::le32(0x5E55)}.bytes());
            record(false, kLoggedIn);
            return;
        }
        if (in.type == kAircraftData) {
            ++m_data_in_session;
            if (s.close_after_data > 0 && m_data_in_session >= s.close_after_data) {
                end_session(false);
                return;
            }
            if (s.reset_after_data > 0 && m_data_in_session >= s.reset_after_data) {
                // Half of a packet, then a reset: the client sees the link die mid-packet.
                auto bytes =
                    Wire{.type = PT_STATS, .payload = std::vector<std::uint8_t>(40, 7)}.bytes();
                bytes.resize(20);
                net_test::write_all(m_conn.get(), bytes);
                end_session(true);
                return;
            }
            if (s.silent_after_data > 0 && m_data_in_session >= s.silent_after_data) {
                m_silent = true;
                return;
            }
        }
        if (const auto reply = answer(in, s, false)) {
            net_test::write_all(m_conn.get(), reply->bytes());
        }
    }

    void serve_datagram() {
        sockaddr_storage from{};
        const auto in = net_test::receive_packet(m_udp.get(), &from, 0);
        if (!in) {
            return;
        }
        const Script s = script();
        record(true, in->type, in->payload);
        if (in->type == PT_LOGIN_UDP) {
            if (!s.udp_login) {
                return;
            }
            net_test::send_to(m_udp.get(), from, Wire{.type = PT_WAIT}.bytes());
            if (s.login_code < 0) {
                net_test::send_to(m_udp.get(), from, result(s.login_code, s.refusal_text).bytes());
                return;
            }
            net_test::send_to(m_udp.get(), from, result(1).bytes());
            net_test::send_to(m_udp.get(), from,
                              Wire{.type = PT_KEY, .payload = net_test::le32(0x5E55)}.bytes());
            record(true, kLoggedIn);
            return;
        }
        if (const auto reply = answer(*in, s, true)) {
            net_test::send_to(m_udp.get(), from, reply->bytes());
        }
    }

    void serve() {
        while (!done()) {
            pollfd fds[3] = {{m_tcp.get(), POLLIN, 0}, {m_udp.get(), POLLIN, 0}, {-1, POLLIN, 0}};
            const bool reading = m_conn.get() >= 0 && !m_silent;
            fds[2].fd = reading ? m_conn.get() : -1;
            if (::poll(fds, 3, 50) <= 0) {
                continue;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                net_test::Fd accepted(::accept4(m_tcp.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (m_conn.get() >= 0) {
                    end_session(false);  // a new session replaces the one before
                }
                m_conn = std::move(accepted);
                // Answers go out at once, as a real service's would, not held for an ACK.
                const int on = 1;
                ::setsockopt(m_conn.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                m_silent = false;
                m_data_in_session = 0;
                {
                    const std::lock_guard lock(m_mutex);
                    ++m_sessions;
                }
                record(false, kAccepted);
                const Script s = script();
                if (s.hello) {
                    net_test::write_all(
                        m_conn.get(), Wire{.type = PT_HELLO, .payload = net_test::le32(1)}.bytes());
                } else {
                    m_silent = true;
                }
            }
            if ((fds[1].revents & POLLIN) != 0) {
                serve_datagram();
            }
            if (reading && fds[2].revents != 0) {
                const auto in = net_test::read_packet(m_conn.get(), 1000);
                if (!in) {
                    end_session(false);
                } else {
                    serve_tcp_packet(*in);
                }
            }
        }
    }

    net_test::Fd m_tcp = net_test::tcp_listener();
    net_test::Fd m_udp;
    net_test::Fd m_conn;
    std::uint16_t m_port = 0;
    bool m_silent = false;
    int m_data_in_session = 0;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Script m_script;
    std::vector<Event> m_events;
    int m_sessions = 0;
    int m_logins = 0;
    bool m_done = false;
    std::thread m_thread;
};

}  // namespace feed_test
