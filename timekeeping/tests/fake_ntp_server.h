// A scripted SNTP server on loopback for the clock's tests.

#pragma once

// A scripted SNTP server on 127.0.0.1 for the clock's tests: each request takes the next step.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <timekeeping/ntp_packet.h>

namespace ntp_test {

namespace ntp = libcommon::ntp;

// Answers SNTP requests on loopback from a scripted list, so a client meets good, false and
// missing replies in a fixed order. The constructor binds two UDP sockets and starts a thread; the
// thread waits for a 48-byte request, records it, takes the next step and builds a good reply,
// which the step may alter, hold back or precede with a bad datagram. The script and the recorded
// requests are shared under a mutex; the request count and the stop flag are atomic.
enum class Step {
    Good,                 // a stratum-2 answer with the step's offset
    Silent,               // no answer
    KissOfDeath,          // stratum 0 and leap indicator 3, originate echoed
    LeapAlarm,            // leap indicator 3: the server is not synchronised
    NotServerMode,        // mode 3 (client), as a reflected request would carry
    ZeroTransmit,         // a transmit time of 0
    Short,                // 47 bytes, stratum 2
    Stratum16,            // a full answer from an unsynchronised server
    WrongOriginate,       // a full good answer to some other request
    SpoofedKissThenGood,  // stratum 0 from another port, then the real answer
    ShortKissThenGood,    // a 2-byte stratum-0 datagram, then the real answer
};

struct Answer {
    Step step = Step::Good;
    double offset = 0.0;  // seconds
};

// Rounding down keeps the added fraction at zero or above, even for a negative offset. Adding
// -0.25 s to a time ending in .5 splits into -1 whole second and +0.75; the fractions sum to 1.25,
// which leaves .25 and a carry of 1, so the seconds stay as they were.
inline ntp::Timestamp add_seconds(ntp::Timestamp t, double seconds) {
    const double whole = std::floor(seconds);
    const double fraction =
        static_cast<double>(t.fraction) + (seconds - whole) * ntp::kFractionScale;
    std::uint32_t carry = 0;
    double kept = fraction;
    if (kept >= ntp::kFractionScale) {
        kept -= ntp::kFractionScale;
        carry = 1;
    }
    // A negative whole part goes through a signed 64-bit integer to unsigned 32 bits, where -1
    // becomes 0xFFFFFFFF; adding that modulo 2^32 takes one second off.
    return {static_cast<std::uint32_t>(
                t.seconds + static_cast<std::uint32_t>(static_cast<std::int64_t>(whole)) + carry),
            static_cast<std::uint32_t>(std::llround(kept))};
}

// Network byte order, highest byte first: 0x01020304 is stored as 01 02 03 04.
inline void put_u32(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 24);
    at[1] = static_cast<std::uint8_t>(v >> 16);
    at[2] = static_cast<std::uint8_t>(v >> 8);
    at[3] = static_cast<std::uint8_t>(v);
}

// The port is left at 0, so the kernel picks a free one and servers do not collide; port_of()
// reads it back.
inline int bound_udp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

inline std::uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

class FakeNtpServer {
public:
    // With `answer_from_request_time` the server's times are the request's transmit time plus
    // the offset (exact against a client whose clock stands still); otherwise its own clock's.
    explicit FakeNtpServer(std::vector<Answer> script, bool answer_from_request_time = true)
        : m_script(script.begin(), script.end()), m_from_request(answer_from_request_time) {
        m_fd = bound_udp();
        // A second socket has its own port, so what it sends reaches the client from a source it
        // did not ask.
        m_spoof_fd = bound_udp();
        m_port = port_of(m_fd);
        // Started last, because run() uses the sockets at once.
        m_thread = std::thread([this] { run(); });
    }
    // The thread sees the flag after at most one 20 ms poll if no request is in hand. The sockets
    // are closed only after the join, so run() never polls a closed descriptor.
    ~FakeNtpServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
        ::close(m_spoof_fd);
    }
    // The thread holds this object's address and the destructor closes its sockets, so a copy
    // would share both.
    FakeNtpServer(const FakeNtpServer&) = delete;
    FakeNtpServer& operator=(const FakeNtpServer&) = delete;

    std::uint16_t port() const { return m_port; }
    int requests() const { return m_requests.load(); }
    // Returns a copy taken under the lock, as the thread may be appending meanwhile.
    std::vector<std::array<std::uint8_t, 48>> received() const {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    void run() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            // The timeout bounds how long a stop goes unnoticed when no request comes.
            if (::poll(&p, 1, 20) != 1) {
                continue;
            }
            // Larger than a request, so a longer datagram shows its excess in n instead of being
            // cut to exactly 48 bytes.
            std::array<std::uint8_t, 128> in{};
            sockaddr_storage from{};
            socklen_t from_length = sizeof from;
            const ssize_t n = ::recvfrom(m_fd, in.data(), in.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &from_length);
            // Datagrams of another size use up no step and are not counted.
            if (n != 48) {
                continue;
            }
            std::array<std::uint8_t, 48> request{};
            std::copy_n(in.begin(), 48, request.begin());
            Answer answer;
            {
                std::lock_guard lock(m_mutex);
                m_received.push_back(request);
                if (!m_script.empty()) {
                    answer = m_script.front();
                    m_script.pop_front();
                } else {
                    // Once the script has run out, requests are still recorded and counted but get
                    // no answer.
                    answer.step = Step::Silent;
                }
            }
            // Counted before the answer goes out, so a client holding its reply finds its request
            // in the count.
            ++m_requests;
            respond(request, answer, from, from_length);
        }
    }

    void send(int fd, const std::uint8_t* bytes, std::size_t n, const sockaddr_storage& to,
              socklen_t length) {
        ::sendto(fd, bytes, n, 0, reinterpret_cast<const sockaddr*>(&to), length);
    }

    void respond(const std::array<std::uint8_t, 48>& request, const Answer& answer,
                 const sockaddr_storage& to, socklen_t length) {
        // The client's transmit time, in bytes 40 to 47 of the request.
        const ntp::Timestamp t1{
            (std::uint32_t{request[40]} << 24) | (std::uint32_t{request[41]} << 16) |
                (std::uint32_t{request[42]} << 8) | request[43],
            (std::uint32_t{request[44]} << 24) | (std::uint32_t{request[45]} << 16) |
                (std::uint32_t{request[46]} << 8) | request[47]};
        ntp::Timestamp base = t1;
        if (!m_from_request) {
            timeval now{};
            ::gettimeofday(&now, nullptr);
            base = ntp::from_timeval(now);
        }
        const ntp::Timestamp server_time = add_seconds(base, answer.offset);
        std::array<std::uint8_t, 48> reply{};
        reply[0] = 0x1C;  // LI 0, version 3, mode 4 (server)
        reply[1] = 2;
        // Flipping the lowest bit of the seconds moves the time by exactly one second, so it can
        // never equal the one the client sent.
        const ntp::Timestamp originate =
            answer.step == Step::WrongOriginate ? ntp::Timestamp{t1.seconds ^ 1, t1.fraction} : t1;
        put_u32(&reply[24], originate.seconds);
        put_u32(&reply[28], originate.fraction);
        // Receive and transmit times are the same, so the reply claims no processing time in the
        // server.
        put_u32(&reply[32], server_time.seconds);
        put_u32(&reply[36], server_time.fraction);
        put_u32(&reply[40], server_time.seconds);
        put_u32(&reply[44], server_time.fraction);

        switch (answer.step) {
            case Step::Silent:
                return;
            case Step::KissOfDeath:
                reply[0] = 0xDC;  // LI 3, version 3, mode 4
                reply[1] = 0;
                break;
            case Step::LeapAlarm:
                reply[0] = 0xDC;
                break;
            case Step::NotServerMode:
                reply[0] = 0x1B;
                break;
            case Step::ZeroTransmit:
                // Clears bytes 40 to 47 only; the receive time stays as set.
                std::fill(reply.begin() + 40, reply.end(), 0);
                break;
            case Step::Short:
                send(m_fd, reply.data(), 47, to, length);
                return;
            case Step::Stratum16:
                reply[1] = 16;
                break;
            case Step::SpoofedKissThenGood: {
                // The kiss differs from the real reply only in its stratum and its source port,
                // and is sent first.
                auto kiss = reply;
                kiss[1] = 0;
                send(m_spoof_fd, kiss.data(), kiss.size(), to, length);
                break;
            }
            case Step::ShortKissThenGood: {
                const std::array<std::uint8_t, 2> kiss{0x1C, 0};
                // This one leaves from the real port, so its source gives no ground to reject it;
                // its length does.
                send(m_fd, kiss.data(), kiss.size(), to, length);
                break;
            }
            case Step::Good:
            case Step::WrongOriginate:
                break;
        }
        send(m_fd, reply.data(), reply.size(), to, length);
    }

    // Mutable so that the const received() can lock it.
    mutable std::mutex m_mutex;
    std::deque<Answer> m_script;
    std::vector<std::array<std::uint8_t, 48>> m_received;
    bool m_from_request;
    int m_fd = -1;
    int m_spoof_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<int> m_requests{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace ntp_test
