// Sends a short SNTP burst to one server and takes the trimmed mean of the offsets.

#include "timekeeping/ntp_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <libcommon/net_address.h>
#include <libcommon/stop_signal.h>

#include "timekeeping/ntp_packet.h"

namespace libcommon {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kTries = 6;
// Fewer samples than this make the whole burst fail; this many also allow it to end early.
constexpr std::size_t kMinSamples = 3;
// Once enough samples lie within this span, further queries are skipped.
constexpr double kTightSpread = 0.025;  // seconds

// Rounds up, so 0.4 ms left gives 1 and a result of 0 means the deadline has been reached. The
// upper bound keeps the value within int; callers loop, so a longer wait continues in another
// round.
int poll_timeout_ms(SteadyClock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

// Both address and port must match, so a datagram from another service on the same host is refused
// too.
bool same_sender(const sockaddr_storage& server, const sockaddr_storage& from) {
    return util::are_addresses_same(&server, &from) &&
           util::get_printable_port_from_socket(&server) ==
               util::get_printable_port_from_socket(&from);
}

}  // namespace

NTPClient::NTPClient(std::string server) : NTPClient(std::move(server), NtpClientSettings{}) {}

NTPClient::NTPClient(std::string server, NtpClientSettings settings)
    : m_socket(csocket::ST::UDP), m_server(std::move(server)), m_settings(settings) {
    // Opens a socket for the first address family that works. Failure is not reported here, since
    // queryTimeServer opens the socket again when it needs one.
    for (const auto& address : util::get_ips_from_dns(m_server, 0, m_settings.stop)) {
        if (openSocket(address.family)) {
            break;
        }
    }
}

NTPClient::~NTPClient() {
    m_socket.close();
}

// Reads the bare system clock, without the program's offset. The measured offset is therefore
// relative to system time, which is what SystemTimeKeeper adds it to.
void NTPClient::getCurrentTime(timeval& time) const {
    ::gettimeofday(&time, nullptr);
}

// Keeps the existing socket when the family is unchanged, so a burst to one address uses the same
// socket throughout.
bool NTPClient::openSocket(int family) {
    if (m_socket.descriptor() >= 0 && m_socket_family == family) {
        return true;
    }
    // Cleared first, so that after a failed makeUDP the family does not claim a usable socket and
    // the next call tries again.
    m_socket_family = 0;
    if (m_socket.makeUDP(family) < 0) {
        return false;
    }
    m_socket_family = family;
    return true;
}

bool NTPClient::stopped() const {
    return m_settings.stop != nullptr && m_settings.stop->requested();
}

// Waits for the duration and returns false if a stop was requested, in which case it ends early.
bool NTPClient::pause(std::chrono::milliseconds duration) const {
    const auto deadline = SteadyClock::now() + duration;
    if (m_settings.stop == nullptr || m_settings.stop->fd() < 0) {
        // With no descriptor to poll, the wait is cut into slices of at most 20 ms so that a stop
        // request is noticed soon.
        while (!stopped() && SteadyClock::now() < deadline) {
            std::this_thread::sleep_for(std::min<SteadyClock::duration>(
                deadline - SteadyClock::now(), std::chrono::milliseconds(20)));
        }
        return !stopped();
    }
    pollfd stop{m_settings.stop->fd(), POLLIN, 0};
    while (!stopped()) {
        const int timeout = poll_timeout_ms(deadline);
        if (timeout == 0) {
            break;
        }
        // An interrupted poll resumes with the time that is left. Another error ends the pause
        // early, and the result still depends on the stop request alone.
        if (::poll(&stop, 1, timeout) < 0 && errno != EINTR) {
            break;
        }
    }
    return !stopped();
}

// Returns 1 when the socket has something to read, 0 at the deadline and -1 on a stop request or a
// poll failure. A stop wins over waiting data.
int NTPClient::waitReadable(SteadyClock::time_point deadline) const {
    std::array<pollfd, 2> fds{pollfd{m_socket.descriptor(), POLLIN, 0}, pollfd{-1, POLLIN, 0}};
    nfds_t count = 1;
    if (m_settings.stop != nullptr && m_settings.stop->fd() >= 0) {
        fds[1].fd = m_settings.stop->fd();
        count = 2;
    }
    for (;;) {
        if (stopped()) {
            return -1;
        }
        const int timeout = poll_timeout_ms(deadline);
        const int ready = ::poll(fds.data(), count, timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (stopped()) {
            return -1;
        }
        // Any event counts, error events included; the following recvfrom then reports the error.
        if (ready > 0 && fds[0].revents != 0) {
            return 1;
        }
        // Tested after the poll, so a reply already waiting when the deadline passes is still
        // read.
        if (timeout == 0) {
            return 0;
        }
    }
}

// Sends one request and returns the server's offset from system time in seconds, positive when the
// server is ahead.
NtpResult<double> NTPClient::queryTimeServer(const util::ResolvedAddress& address) {
    // Stays true until the request has left. getSystemTimeOffset uses it to tell a send that
    // failed at once from a reply that did not come.
    m_send_failed = true;
    if (stopped() || !openSocket(address.family)) {
        return NtpError::NO_RESPONSE;
    }
    sockaddr_storage server{};
    if (util::configure_endpoint_address(&server, address, m_settings.port) != 1) {
        return NtpError::NO_RESPONSE;
    }

    timeval now{};
    getCurrentTime(now);
    // Serves twice: the server echoes it, which lets check_reply recognise the answer, and it is
    // the start time in the offset formula.
    const ntp::Timestamp t1 = ntp::from_timeval(now);
    const auto request = ntp::make_request(t1);
    if (m_socket.sendto(request.data(), request.size(), &server) !=
        static_cast<int>(request.size())) {
        return NtpError::NO_RESPONSE;
    }
    m_send_failed = false;

    // Datagrams from anyone else, cut short, or answering another request (a late reply to an
    // earlier try, or a forgery) are dropped and the wait goes on for the real answer.
    const auto deadline = SteadyClock::now() + m_settings.reply_timeout;
    // Separates silence from unusable answers. getSystemTimeOffset falls back to IPv4 on
    // NO_RESPONSE, so a dropped datagram before the time-out keeps the current address.
    bool dropped_any = false;
    for (;;) {
        const int ready = waitReadable(deadline);
        if (ready <= 0) {
            return ready == 0 && dropped_any ? NtpError::INVALID_RESPONSE : NtpError::NO_RESPONSE;
        }
        std::array<std::uint8_t, ntp::kMaxReplySize> buffer{};
        sockaddr_storage from{};
        const int received = m_socket.recvfrom(buffer.data(), buffer.size(), &from, true);
        if (received < 0) {
            // Poll can announce data that is gone by the time it is read, so the wait goes on
            // until the same deadline.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return NtpError::NO_RESPONSE;
        }
        timeval arrival{};
        // Read straight after the receive, so the checks below do not count as network delay.
        getCurrentTime(arrival);
        const ntp::Timestamp t4 = ntp::from_timeval(arrival);
        if (!same_sender(server, from)) {
            dropped_any = true;
            continue;
        }
        // recvfrom reports a longer datagram's full size; only the buffer was filled.
        const auto length =
            std::min<std::size_t>(static_cast<std::size_t>(received), buffer.size());
        ntp::Reply reply;
        switch (ntp::check_reply(std::span(buffer.data(), length), t1, reply)) {
            case ntp::ReplyCheck::TooShort:
            case ntp::ReplyCheck::NotOurRequest:
                dropped_any = true;
                // Continues the waiting loop, not the switch; the deadline was fixed before the
                // loop, so stray datagrams cannot extend it.
                continue;
            case ntp::ReplyCheck::KissOfDeath:
                return NtpError::KISS_OF_DEATH;
            case ntp::ReplyCheck::NotAServerReply:
            case ntp::ReplyCheck::Unsynchronised:
            case ntp::ReplyCheck::NoTransmitTime:
                ++m_ntp_queries;
                return NtpError::INVALID_RESPONSE;
            case ntp::ReplyCheck::Accepted:
                ++m_ntp_queries;
                // Averaging both directions cancels a delay that is equal each way. With t1 =
                // 100.000, receive 105.010, transmit 105.011 and t4 = 100.021, the differences are
                // 5.010 and 4.990, giving 5.000 s.
                return (ntp::seconds_between(reply.receive, t1) +
                        ntp::seconds_between(reply.transmit, t4)) /
                       2.0;
        }
    }
}

// Resolves the server, makes up to six tries and returns the offset in microseconds. Failed tries
// use up attempts too, so at least three of the six must succeed.
NtpResult<std::int64_t> NTPClient::getSystemTimeOffset() {
    ++m_dns_queries;
    const auto addresses = util::get_ips_from_dns(m_server, 0, m_settings.stop);
    if (addresses.empty()) {
        return NtpError::DNS_ERROR;
    }
    util::ResolvedAddress target = addresses.front();
    // The first address is IPv6 when the name has one; a host without a working IPv6 path
    // still reaches the server over IPv4.
    std::optional<util::ResolvedAddress> ipv4_fallback;
    if (target.family != AF_INET) {
        const auto v4 = std::find_if(addresses.begin(), addresses.end(),
                                     [](const auto& a) { return a.family == AF_INET; });
        if (v4 != addresses.end()) {
            ipv4_fallback = *v4;
        }
    }

    double sum = 0.0;
    std::size_t samples = 0;
    double smallest = 0.0;
    double largest = 0.0;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        auto result = queryTimeServer(target);
        // The switch happens while no sample exists, so samples of two addresses are not mixed.
        // The exchange empties the fallback, which limits it to one switch.
        if (!result && result.error() == NtpError::NO_RESPONSE && samples == 0 && ipv4_fallback) {
            target = *std::exchange(ipv4_fallback, std::nullopt);
            // A failed send cost no waiting time, so the IPv4 address is asked within the same
            // try. After a time-out it waits for the next one.
            if (m_send_failed) {
                result = queryTimeServer(target);
            }
        }
        if (stopped()) {
            return NtpError::NO_RESPONSE;
        }
        if (!result) {
            // The server asks to be left alone, so the burst ends here, even if samples were
            // already collected.
            if (result.error() == NtpError::KISS_OF_DEATH) {
                return NtpError::KISS_OF_DEATH;
            }
            if (!pause(m_settings.pause_after_error)) {
                return NtpError::NO_RESPONSE;
            }
            continue;
        }
        const double sample = result.value();
        sum += sample;
        if (samples == 0 || sample < smallest) {
            smallest = sample;
        }
        if (samples == 0 || sample > largest) {
            largest = sample;
        }
        ++samples;
        // Samples of 0.100, 0.110 and 0.120 s span 0.020 s and end the burst after three queries.
        if (samples >= kMinSamples && largest - smallest < kTightSpread) {
            break;
        }
        if (!pause(m_settings.pause_after_sample)) {
            return NtpError::NO_RESPONSE;
        }
    }

    if (samples < kMinSamples) {
        return NtpError::NOT_ENOUGH_SAMPLES;
    }
    // With more than three samples the extremes are left out: 0.010, 0.050, 0.030 and 0.040 leave
    // 0.070 / 2 = 0.035 s. With exactly three, dropping two would leave a single sample, so the
    // plain mean is used.
    const double mean = samples == kMinSamples
                            ? sum / static_cast<double>(samples)
                            : (sum - largest - smallest) / static_cast<double>(samples - 2);
    return static_cast<std::int64_t>(std::trunc(mean * 1'000'000.0));
}

}  // namespace libcommon
