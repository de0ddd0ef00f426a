#pragma once

// The packet-protocol transport: log-in, control packets and data over TCP or UDP.

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libcommon/ac_record.h"
#include "libcommon/csocket.h"
#include "libcommon/ctimestamp.h"
#include "libcommon/packet.h"

// The waits of the log-in and control exchanges; tests shorten them.
struct ProtocolTimeouts {
    std::chrono::milliseconds udp_wait_answer{20000};   // the UDP log-in's wait packet
    std::chrono::milliseconds udp_login_result{65000};  // the UDP log-in's result after the wait
    std::chrono::milliseconds hello{20000};             // the server's hello on a TCP link
    std::chrono::milliseconds login_result{20000};      // the TCP log-in's result
    std::chrono::milliseconds session_key{20000};       // the session key after a log-in
    std::chrono::milliseconds keepalive{20000};         // answers of noop and noop_stat
    std::chrono::milliseconds switch_answer{20000};     // the answer to a UDP request
    std::chrono::milliseconds time_answer{2000};        // the time server's answer
    std::chrono::milliseconds payload{5000};            // a packet's payload after its header
};

// One endpoint of a packet-protocol link (TCP stream of packets, or one packet per UDP datagram).
// No lock: callers that share an endpoint between threads serialise the calls.
//
// Results: above 0 success (bytes or 1), 0 a wait timed out, -1 a failed call or wait (errno
// kept; ECANCELED after a stop request, ETIMEDOUT for a keep-alive without answer), -2 not a
// packet, -3 the TCP peer closed or reset the link, -4 a datagram from another address.
class cprotocol {
public:
    cprotocol() = default;
    ~cprotocol() = default;
    cprotocol(const cprotocol&) = delete;
    cprotocol& operator=(const cprotocol&) = delete;

    // Transport.
    void disconnect();
    int assign(int fd, PROTO_MODE mode);
    int release();
    int changeRole(PROTO_ROLE role);
    int createServer(PROTO_MODE mode, std::uint16_t port);
    int accept(sockaddr* address, socklen_t* length);
    int connectTCP(const char* host, std::uint16_t port, char* err = nullptr);
    int connectUDP(const char* host, std::uint16_t port, char* err = nullptr);
    int connectUDPTrunk(const char* host, std::uint16_t port, std::uint16_t trunk_id,
                        std::uint8_t trunk_sub_id);
    void configure_remote_endpoint(const util::ResolvedAddress& address, std::uint16_t port);

    int send(sPacket* packet);
    int send_packet(sPacket& packet) { return send(&packet); }
    int flush() { return 0; }
    // One packet, waiting up to `timeout` seconds (0 polls). A packet that arrives in parts over
    // TCP is kept across calls until it is whole.
    int recv(sPacket* packet, long timeout);
    int nextPacket(sPacket* packet, long timeout) { return recv(packet, timeout); }
    int recv_for(sPacket* packet, std::chrono::milliseconds timeout);
    // Like recv_for, but a datagram from anyone but the peer is passed over without ending
    // the wait: 0 only once the time is up.
    int recvFromPeer(sPacket* packet, std::chrono::milliseconds timeout);
    // Continues the packet whose progress `packet` holds, on a non-blocking TCP socket: the bytes
    // received so far while more are due (0 when none yet), 12 + length once whole (`complete`
    // set), -3 when the peer closed, -2 wrong magic, -1 a bad type or length or a read error.
    int nextPacketNB(sPacket* packet, bool& complete);

    // Log-in and control exchanges. `err` receives the server's refusal text, cut to its size.
    int connect(const char* host, std::uint16_t port, const char* user, const char* key,
                std::span<char> err, PROTO_MODE mode);
    int switch2UDP();
    int getSystemTimeOffset(std::chrono::microseconds& offset);
    int hello(const char* text = nullptr);
    // 1 for a positive answer, -1 for a negative one or none in time (ETIMEDOUT), or the failed
    // send or receive's result.
    int noop();
    int noop_stat_async(std::uint8_t n, long value);
    // The keep-alive noop_stat_async sends, for a caller that writes its packets itself.
    sPacket noop_stat_packet(std::uint8_t n, long value) const;
    // Sends the keep-alive and waits for its answer (noop_stat_async(0, 0), then noop_stat_wait).
    int noop_stat();
    // The wait half of noop_stat, for callers that send under their own lock: 1 for an OK or a
    // statistics answer, -1 when none came in time (ETIMEDOUT) or the receive failed (its negative
    // result then), -1000 for any other packet.
    int noop_stat_wait();
    int sendKey(std::uint32_t key, std::uint8_t id);
    int sendResult(int code, const char* text = nullptr);
    int sendOK() { return sendResult(1, nullptr); }
    int sendER(int code, const char* text) { return sendResult(code, text); }
    int sendWait();
    int sendTime(std::optional<timeval> when = std::nullopt);
    int sendAdminRequest(std::uint8_t type, std::uint32_t value, const void* data, int length);
    int send_ac_stats(std::uint32_t a, std::uint32_t b);
    // The stamp's count says how many records go; more than fit in one packet (43, or 21 with
    // metadata) or than `records` holds is refused with -1.
    int send_ac_data(std::span<const AC> records, const ctimestamp& stamp);
    int send_ac_data_meta(std::span<const AC> records, std::span<const AC_METADATA> metadata,
                          const ctimestamp& stamp);
    bool isOK(sPacket* packet);

    // State.
    bool isUDP() const { return m_mode == PROTO_MODE::UDP; }
    void useSelect(bool use) { m_use_select = use; }
    std::uint32_t get_data_in() const { return m_bytes_in; }
    std::uint32_t get_data_out() const { return m_bytes_out; }
    std::string getLastAddr() const;
    PROTO_MODE mode() const { return m_mode; }
    void setMode(PROTO_MODE mode) { m_mode = mode; }
    PROTO_ROLE role() const { return m_role; }
    std::uint32_t sessionId() const { return m_session; }
    void setSessionId(std::uint32_t session) { m_session = session; }
    std::uint32_t statsA() const { return m_stats_a; }
    std::uint32_t statsB() const { return m_stats_b; }
    bool udpPermitted() const { return m_udp_permitted; }
    std::uint32_t acSequence() const { return m_ac_sequence; }
    std::uint32_t acSent() const { return m_ac_sent; }
    int descriptor() const { return m_socket.descriptor(); }
    const sockaddr_storage& remoteAddress() const { return m_remote; }
    int lastErrno() const { return m_last_errno; }
    int lastResult() const { return m_last_result; }

    // Stop requests end every wait and connect of this endpoint at once; `stop` must outlive it.
    void setStopSignal(const kivo::libcommon::StopSignal* stop);
    void setTimeouts(const ProtocolTimeouts& timeouts) { m_timeouts = timeouts; }
    // A peer that answers from the port it was sent to: datagrams from its address but another
    // port are strangers' too. Off by default, where the address alone identifies the peer.
    void setCheckPeerPort(bool check) { m_check_peer_port = check; }
    // For an endpoint that another thread sends on: a receive that sees the TCP peer close
    // reports it (-3) but leaves the descriptor open, for the owner to close under its lock.
    void setKeepSocketOnPeerClose(bool keep) { m_keep_socket_on_close = keep; }
    const ProtocolTimeouts& timeouts() const { return m_timeouts; }

    // Kept for the legacy feed's HTTP mode; nothing here reads them.
    std::string http_text;
    std::vector<std::uint8_t> http_buffer;

private:
    int recvDatagram(sPacket* packet, std::optional<std::chrono::milliseconds> timeout);
    int recvStream(sPacket* packet, std::optional<std::chrono::milliseconds> timeout);
    int readGap(sPacket& packet, std::chrono::steady_clock::time_point deadline, bool limited);
    // Waits for the next packet from the peer, passing over datagrams from other addresses.
    int awaitPacket(sPacket* packet, std::chrono::milliseconds timeout);
    // Waits one keep-alive interval for the answer: > 0 when one came, else what the caller
    // returns (a timeout is a failure with ETIMEDOUT, for the callers that count failures).
    int awaitKeepaliveAnswer(sPacket* answer);
    int sendDatagram(const std::uint8_t* bytes, std::size_t size);
    int remember(int result);
    void resetLink();
    int loginUDP(const char* host, std::uint16_t port, std::span<const std::uint8_t> credentials,
                 std::span<char> err, bool& fall_back);
    int loginTCP(const char* host, std::uint16_t port, std::span<const std::uint8_t> credentials,
                 std::span<char> err);
    int judgeLogin(const sPacket& answer, std::span<char> err);
    int awaitSessionKey(bool udp);
    int sendAcPacket(std::uint8_t plain_type, std::uint8_t trunk_type, std::span<const AC> records,
                     std::span<const AC_METADATA> metadata, const ctimestamp& stamp);

    csocket m_socket;
    std::uint32_t m_session = 0;
    std::uint16_t m_trunk_id = 0;
    std::uint8_t m_trunk_sub_id = 0;
    sockaddr_storage m_remote{};
    PROTO_MODE m_mode = PROTO_MODE::TCP;
    PROTO_ROLE m_role = PROTO_ROLE::CLIENT;
    std::uint32_t m_bytes_in = 0;
    std::uint32_t m_bytes_out = 0;
    std::uint32_t m_ac_sequence = 0;
    std::uint32_t m_stats_b = 0;
    std::uint32_t m_ac_sent = 0;
    std::uint32_t m_stats_a = 0;
    bool m_udp_permitted = false;
    bool m_use_select = true;
    bool m_check_peer_port = false;
    bool m_keep_socket_on_close = false;
    int m_last_errno = 0;
    int m_last_result = 0;
    // A stream packet still arriving; survives receives that time out part-way.
    sPacket m_partial;
    ProtocolTimeouts m_timeouts;
    const kivo::libcommon::StopSignal* m_stop = nullptr;
};
