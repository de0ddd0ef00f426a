// Reaches a GPS receiver over TCP.

#pragma once

// The GPS receiver link over TCP.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "positioning/positioning_driver_interface.h"

namespace kivo::positioning {

// Reads a GPS receiver over TCP on a thread of its own. The device text is a literal IPv4
// address, optionally followed by ":port"; the port is 10685 otherwise.
class TcpDriver final : public PositioningDriverInterface {
public:
    static constexpr std::uint16_t kDefaultPort = 10685;

    // How long the reader waits for data at a time, and how long a link may stay silent
    // (counted over successive empty waits) before it is closed.
    struct Timing {
        std::chrono::milliseconds idle_wait{2000};
        std::chrono::milliseconds idle_limit{10000};
    };

    explicit TcpDriver(const std::string& device);
    TcpDriver(const std::string& device, Timing timing);
    ~TcpDriver() override;
    TcpDriver(const TcpDriver&) = delete;
    TcpDriver& operator=(const TcpDriver&) = delete;

    // The address the device text names; empty when it does not parse.
    static std::optional<sockaddr_in> parse_device(const std::string& device);

    bool connect_with_timeout(std::chrono::seconds timeout) override;
    bool connect_with_timeout(const sockaddr* address, socklen_t length,
                              std::chrono::milliseconds timeout);
    bool disconnect() override;
    bool cleanup() override;
    bool is_connected() const override { return m_connected.load(); }
    bool send_to_device(const unsigned char* data, unsigned len) override;
    void register_data_callback(DataCallback callback) override;
    void interrupt() override;

private:
    enum class WaitResult { Ready, TimedOut, Interrupted, Failed };

    WaitResult wait_for(short events, std::chrono::milliseconds timeout) const;
    void reader_loop();
    void close_socket();
    void deliver(unsigned char* data, unsigned len);

    std::string m_device;
    std::optional<sockaddr_in> m_address;
    Timing m_timing;
    // The descriptor is opened and closed by the owner's thread only, after the reader has
    // been joined; m_fd_mutex keeps a send from another thread off a closing descriptor.
    int m_fd = -1;
    std::mutex m_fd_mutex;
    // Becomes readable when interrupt() is called.
    int m_interrupt_fd = -1;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_interrupted{false};
    std::mutex m_callback_mutex;
    DataCallback m_callback;
    std::jthread m_reader;
};

}  // namespace kivo::positioning
