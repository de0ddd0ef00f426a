// The log-in over UDP or TCP, the switch of a TCP link to UDP and the time query.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "libcommon/cprotocol.h"
#include "libcommon/stop_signal.h"

namespace {

using std::chrono::steady_clock;

// Establishes a session and later adjusts the link. connect() clears the old link, sends trunk
// mode straight to connectUDPTrunk() without credentials, and otherwise tries the UDP log-in first
// unless TCP was asked for. Both log-in paths pass the server's result through judgeLogin() and
// end in awaitSessionKey(), which sets the session and the mode and zeroes the counters. When
// either of these two fails, the link is already reset, so their callers just return the code. On
// a connected TCP link switch2UDP() can then replace the socket.
constexpr std::uint8_t kLoginId = 128;

// "user:key" as "%s:%s" would give it (each up to its first NUL); empty when it does not fit in
// one packet. The text carries the key: it is never logged.
std::optional<std::array<std::uint8_t, sPacket::kMaxPayload>> credentials(const char* user,
                                                                          const char* key,
                                                                          std::size_t& size) {
    const std::string_view u = user != nullptr ? user : "";
    const std::string_view k = key != nullptr ? key : "";
    // The colon takes one byte, hence the + 1; a text that exactly fills the payload is still
    // accepted. Nothing terminates the text, so its extent is known from size alone, which is set
    // on success only.
    if (u.size() + 1 + k.size() > sPacket::kMaxPayload) {
        return std::nullopt;
    }
    std::array<std::uint8_t, sPacket::kMaxPayload> text{};
    std::memcpy(text.data(), u.data(), u.size());
    text[u.size()] = ':';
    std::memcpy(text.data() + u.size() + 1, k.data(), k.size());
    size = u.size() + 1 + k.size();
    return text;
}

sPacket login_packet(std::uint8_t type, std::span<const std::uint8_t> text) {
    sPacket p;
    p.setType(type);
    p.setId(kLoginId);
    p.setLength(static_cast<std::uint16_t>(text.size()));
    std::memcpy(p.payload.data(), text.data(), text.size());
    return p;
}

// The leading decimal digits of the user name, cut to 16 bits (0 without digits).
std::uint16_t trunk_id_of(const char* user) {
    const std::string_view text = user != nullptr ? user : "";
    unsigned long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        // The mask keeps the low 32 bits, so a long run of digits cannot overflow and the low 16
        // bits stay exact. User "70000x" gives 70000 - 65536 = 4464.
        value = (value * 10 + static_cast<unsigned>(c - '0')) & 0xFFFFFFFFull;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

int cprotocol::connect(const char* host, std::uint16_t port, const char* user, const char* key,
                       std::span<char> err, PROTO_MODE mode) {
    resetLink();
    if (mode == PROTO_MODE::UDP_TRUNK) {
        return connectUDPTrunk(host, port, trunk_id_of(user), 0);
    }
    std::size_t size = 0;
    const auto text = credentials(user, key, size);
    if (!text) {
        errno = EMSGSIZE;
        return remember(-1);
    }
    const std::span<const std::uint8_t> login{text->data(), size};
    if (mode != PROTO_MODE::TCP) {
        bool fall_back = false;
        const int rc = loginUDP(host, port, login, err, fall_back);
        // TCP is tried only when the UDP server gave no usable log-in answer. A refused log-in or
        // a failed key exchange is final, and a stop request ends the attempt here.
        if (!fall_back || (m_stop != nullptr && m_stop->requested())) {
            return rc;
        }
    }
    return loginTCP(host, port, login, err);
}

int cprotocol::loginUDP(const char* host, std::uint16_t port, std::span<const std::uint8_t> text,
                        std::span<char> err, bool& fall_back) {
    if (connectUDP(host, port) != 0) {
        return -1;
    }
    m_mode = PROTO_MODE::UDP;
    m_session = 0;
    sPacket request = login_packet(PT_LOGIN_UDP, text);
    if (send(&request) <= 0) {
        resetLink();
        return -1;
    }
    sPacket answer;
    // The server must send PT_WAIT before its PT_RESULT, each under its own time limit; a result
    // that arrives first counts as no answer and leads to the fall-back.
    if (awaitPacket(&answer, m_timeouts.udp_wait_answer) > 0 && answer.type() == PT_WAIT &&
        awaitPacket(&answer, m_timeouts.udp_login_result) > 0 && answer.type() == PT_RESULT) {
        if (const int judged = judgeLogin(answer, err); judged < 0) {
            return judged;
        }
        return awaitSessionKey(true);
    }
    fall_back = true;
    resetLink();
    return -1;
}

int cprotocol::loginTCP(const char* host, std::uint16_t port, std::span<const std::uint8_t> text,
                        std::span<char> err) {
    if (connectTCP(host, port) != 0) {
        return -1;
    }
    sPacket hello;
    // On TCP the server speaks first, and the log-in type depends on the id of its hello, so the
    // log-in cannot be built before that arrives.
    if (awaitPacket(&hello, m_timeouts.hello) <= 0 || hello.type() != PT_HELLO) {
        resetLink();
        return -1;
    }
    sPacket request = login_packet(hello.id() == 1 ? PT_LOGIN_ALT : PT_LOGIN, text);
    if (send(&request) <= 0) {
        resetLink();
        return -1;
    }
    sPacket answer;
    if (awaitPacket(&answer, m_timeouts.login_result) <= 0 || answer.type() != PT_RESULT) {
        resetLink();
        return -1;
    }
    if (const int judged = judgeLogin(answer, err); judged < 0) {
        return judged;
    }
    return awaitSessionKey(false);
}

int cprotocol::judgeLogin(const sPacket& answer, std::span<char> err) {
    const auto result = packet::read_result(answer);
    if (!result) {
        resetLink();
        return -1;
    }
    if (result->code >= 0) {
        return 0;
    }
    // Five bytes are the code and a single zero, the form sendResult() gives without text, so err
    // is written only when there is a message.
    if (answer.length() > 5) {
        packet::copy_text(result->text, err);
    }
    resetLink();
    // Codes -3 and -4 both reach the caller as -100; the other negative codes pass through
    // unchanged.
    return result->code == -3 || result->code == -4 ? -100 : result->code;
}

int cprotocol::awaitSessionKey(bool udp) {
    sPacket key;
    const int rc = awaitPacket(&key, m_timeouts.session_key);
    if (rc > 0 && key.type() == PT_KEY && key.length() == 4) {
        m_session = *key.readU32(0);
        m_mode = udp ? PROTO_MODE::UDP : PROTO_MODE::TCP;
        // Restarting from 0 gives the first aircraft packet of the new session the id 1.
        m_ac_sequence = 0;
        m_ac_sent = 0;
        return 0;
    }
    resetLink();
    return udp && rc < 0 ? rc : -1;
}

// Returns 0 both after a switch and after a refusal, so m_mode is what tells which of them
// happened.
int cprotocol::switch2UDP() {
    sockaddr_storage peer{};
    // The peer address has to be read now, as makeUDP() below closes the TCP socket.
    if (m_socket.getpeer(&peer) != 0) {
        return remember(-1);
    }
    m_remote = peer;
    sPacket request;
    request.setType(PT_UDP_REQUEST);
    request.setId(2);
    request.setLength(1);
    request.payload[0] = 1;
    if (const int sent = send(&request); sent <= 0) {
        return sent;
    }
    sPacket answer;
    if (const int got = awaitPacket(&answer, m_timeouts.switch_answer); got <= 0) {
        return got;
    }
    std::uint32_t candidate = 0;
    if (answer.type() == PT_RESULT) {
        const auto code = answer.readI32(0);
        if (!code) {
            return -1;
        }
        if (*code < 0) {
            return 0;  // denied: the link stays on TCP
        }
        candidate = static_cast<std::uint32_t>(*code);
    } else if (answer.type() == PT_STATS) {
        const auto a = answer.readU32(0);
        const auto b = answer.readU32(4);
        if (!a || !b) {
            return -1;
        }
        m_stats_a = *a;
        m_stats_b = *b;
        m_udp_permitted = true;
        candidate = *a;
    } else {
        return -1;
    }
    // A number from 2 to 65535 is the UDP port to use; others, such as a plain result of 0 or 1,
    // keep the port of the TCP peer.
    if (candidate >= 2 && candidate <= 65535) {
        const auto port = htons(static_cast<std::uint16_t>(candidate));
        if (m_remote.ss_family == AF_INET6) {
            reinterpret_cast<sockaddr_in6*>(&m_remote)->sin6_port = port;
        } else {
            reinterpret_cast<sockaddr_in*>(&m_remote)->sin_port = port;
        }
    }
    m_partial = sPacket{};
    if (m_socket.makeUDP(m_remote.ss_family) < 0) {
        return remember(-1);
    }
    m_mode = PROTO_MODE::UDP;
    const int on = 1;
    ::setsockopt(m_socket.descriptor(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    return 0;
}

int cprotocol::getSystemTimeOffset(std::chrono::microseconds& offset) {
    timeval request{};
    ::gettimeofday(&request, nullptr);
    // The round trip is a duration: measured on the monotonic clock, so a step of the system
    // clock cannot make it negative.
    const auto t0 = steady_clock::now();
    if (const int sent = sendTime(request); sent <= 0) {
        // The caller reads 0 as success, so a send that returns 0 is turned into -1.
        return sent < 0 ? sent : -1;
    }
    sPacket answer;
    const int got = awaitPacket(&answer, m_timeouts.time_answer);
    const auto t1 = steady_clock::now();
    if (got < 0) {
        return got;
    }
    const auto seconds = answer.readI32(0);
    const auto micros = answer.readI32(4);
    if (got == 0 || answer.type() != PT_TIME || !seconds || !micros) {
        return -1;
    }
    const std::int64_t round_trip =
        std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count();
    const std::int64_t server = std::int64_t{*seconds} * 1'000'000 + *micros;
    const std::int64_t client =
        static_cast<std::int64_t>(request.tv_sec) * 1'000'000 + request.tv_usec;
    // Half the round trip is taken as the way back. For a request at 100.000 s answered with
    // 105.020 s after 40 ms, the offset is 5.020 - 0.020 = 5.000 s; a positive value means the
    // server's clock is ahead.
    offset = std::chrono::microseconds{server - client - round_trip / 2};
    return 0;
}
