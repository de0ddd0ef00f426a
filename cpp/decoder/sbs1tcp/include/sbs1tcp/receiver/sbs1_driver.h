// Driver for SBS-1 family receivers on a USB serial port.

#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <libcommon/dns_resolve.h>
#include <libcommon/stop_signal.h>
#include <sbs1tcp/receiver/receiver_driver_interface.h>
#include <sbs1tcp/receiver/receiver_transport.h>

namespace kivo::decoder {

enum class ReceiverType : int;

namespace ft {
class FtDevice;
struct FtClose {
    void operator()(FtDevice* device) const noexcept;
};
}  // namespace ft

namespace receiver {
class Sbs1FrameParser;
}

// The driver of SBS-1 and SBS-3 receivers (and the BaseStation variant) on a USB serial port.
// Only frames that carry a Mode-S frame, and whose frame the sanitizer accepts, are delivered;
// the others are counted.
class cSBS1 : public ReceiverDriverInterface {
public:
    // Every wait watches the process-wide stop request.
    cSBS1();
    // `stop` must outlive the driver.
    explicit cSBS1(const kivo::libcommon::StopSignal* stop);
    ~cSBS1() override;
    cSBS1(const cSBS1&) = delete;
    cSBS1& operator=(const cSBS1&) = delete;

    // The serial device at 921600 baud; 0, or -1 when it cannot be opened or set up.
    int connect(const char* device);

    int get_message(kivo::libdecode::ModeSMessage& message) override;
    int configure() override { return 0; }
    int disconnect() override;
    bool is_connected() const override { return m_connected; }

    // Sends one frame of `type` with `payload` (at most 200 bytes); -1, and the connection
    // set down, when the receiver takes nothing.
    int send_frame(std::uint8_t type, const std::uint8_t* payload, std::size_t size);
    // Complete frames not delivered: another type than the Mode-S data types, or a frame the
    // sanitizer refused.
    std::uint64_t get_number_of_dropped_frames() const { return m_dropped_frames; }

protected:
    // Appends what the receiver sent to the input: the count, 0 when nothing came within the
    // wait, -1 on failure (then the connection counts as down).
    virtual int read();
    // Bytes sent in `written`; 0 on success, -1 when nothing went out.
    virtual int write(const void* data, unsigned size, unsigned* written);

    const kivo::libcommon::StopSignal* stop() const { return m_stop; }
    void set_connected(bool connected) { m_connected = connected; }
    // Room for the next read; the input is read into only once it is empty.
    std::uint8_t* input_buffer() { return m_input.data(); }
    void input_appended(std::size_t count);
    void reset_input();

    static constexpr std::size_t kInputSize = 512;

private:
    const kivo::libcommon::StopSignal* m_stop;
    std::unique_ptr<ft::FtDevice, ft::FtClose> m_device;
    bool m_connected = false;
    std::array<std::uint8_t, kInputSize> m_input{};
    std::size_t m_input_at = 0;
    std::size_t m_input_end = 0;
    std::unique_ptr<receiver::Sbs1FrameParser> m_parser;
    std::uint64_t m_dropped_frames = 0;
};

// The same receivers over TCP.
class cSBS1Tcp : public cSBS1 {
public:
    cSBS1Tcp() = default;
    explicit cSBS1Tcp(const kivo::libcommon::StopSignal* stop) : cSBS1(stop) {}

    // 0 connected, -1 failed; the attempt ends at once on a stop request.
    int connect(const util::ResolvedAddress& address, unsigned short port);
    // The wait for input before each receive: on, 0.3 s unless set.
    void useselect(bool on, long seconds, long microseconds);

    // -1 when no socket was open.
    int disconnect() override;

protected:
    int read() override;
    int write(const void* data, unsigned size, unsigned* written) override;

private:
    std::unique_ptr<ReceiverTransport> m_socket;
    bool m_select = true;
    std::chrono::milliseconds m_select_wait{300};
};

// cSBS1Tcp for receiver type 1, cSBS1 for type 2, nothing for the others.
std::unique_ptr<cSBS1> make_sbs1_driver(
    ReceiverType type, const kivo::libcommon::StopSignal* stop = &kivo::libcommon::process_stop());

// The message that switches the receiver's radio off (type 0x37, payload 01 and seven 00).
int util_disable_radio(cSBS1* driver);

}  // namespace kivo::decoder
