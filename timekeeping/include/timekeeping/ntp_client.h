// Measures the system clock's offset against an NTP server.

#pragma once

// The NTP client.

#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include <libcommon/csocket.h>
#include <libcommon/dns_resolve.h>
#include <libcommon/stop_signal.h>

namespace libcommon {

enum class NtpError : std::uint8_t {
    INVALID_RESPONSE = 0,    // too short, not a server's answer to our request, or unusable
    KISS_OF_DEATH = 1,       // stratum 0: the server asks the client to back off
    NO_RESPONSE = 2,         // no usable socket, the send failed, or no reply in time
    DNS_ERROR = 3,           // the server name gave no address
    NOT_ENOUGH_SAMPLES = 4,  // fewer than three good answers in six tries
};

// Either a value or an NtpError.
template <typename T>
class NtpResult {
public:
    NtpResult(T value) : m_value(value) {}
    NtpResult(NtpError error) : m_value(error) {}

    bool has_value() const { return std::holds_alternative<T>(m_value); }
    explicit operator bool() const { return has_value(); }
    T value() const { return std::get<T>(m_value); }
    NtpError error() const { return std::get<NtpError>(m_value); }

private:
    std::variant<T, NtpError> m_value;
};

// Where and how long the client talks; the defaults are the production values.
struct NtpClientSettings {
    std::uint16_t port = 123;
    std::chrono::milliseconds reply_timeout{1500};
    std::chrono::milliseconds pause_after_error{100};
    std::chrono::milliseconds pause_after_sample{50};
    // Ends look-ups, waits and pauses at once; must outlive the client. An owner's own request
    // should follow the process-wide one, so that a SIGTERM still reaches the client.
    const kivo::libcommon::StopSignal* stop = &kivo::libcommon::process_stop();
};

// Measures the system clock's offset against one NTP server with a short SNTP burst. Never sets
// any clock. Replies count only when they come from the server's address and port and echo the
// transmit time of the request they answer; anything else is dropped while the wait goes on.
class NTPClient {
public:
    using ErrorCode = NtpError;

    explicit NTPClient(std::string server);
    NTPClient(std::string server, NtpClientSettings settings);
    virtual ~NTPClient();
    NTPClient(const NTPClient&) = delete;
    NTPClient& operator=(const NTPClient&) = delete;

    // The local clock used for the request and reply times: the system clock.
    virtual void getCurrentTime(timeval& time) const;

    // One request and its reply: the offset in seconds, or an error.
    NtpResult<double> queryTimeServer(const util::ResolvedAddress& address);
    // The whole measurement: the offset in microseconds (system clock to server), or an error.
    NtpResult<std::int64_t> getSystemTimeOffset();

    std::uint32_t get_dns_queries_counter() const { return m_dns_queries; }
    std::uint32_t get_ntp_queries_counter() const { return m_ntp_queries; }

private:
    bool openSocket(int family);
    bool pause(std::chrono::milliseconds duration) const;
    bool stopped() const;
    // 1 readable, 0 time-out, -1 failed or stopped.
    int waitReadable(std::chrono::steady_clock::time_point deadline) const;

    csocket m_socket;
    std::uint32_t m_dns_queries = 0;
    std::uint32_t m_ntp_queries = 0;
    std::string m_server;
    NtpClientSettings m_settings;
    int m_socket_family = 0;
    // Set by queryTimeServer when the request could not even leave (no socket, failed send).
    bool m_send_failed = false;
};

}  // namespace libcommon
