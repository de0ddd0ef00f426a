// Connects SBS-1 receivers and reads their Mode-S frames.

#include <sbs1tcp/receiver/sbs1_driver.h>

#include <algorithm>

#include <sbs1tcp/settings/receiver_globals.h>

#include "receiver/ft_serial.h"
#include "receiver/sbs1_framing.h"
#include "receiver/transports.h"

namespace kivo::decoder {

namespace {

// Reads Mode-S messages from SBS-1 receivers over a serial device or a TCP socket. cSBS1 holds the
// input buffer, the parser and the connected flag, and cSBS1Tcp brings its own connect, read and
// write on a socket. get_message refills the buffer through read and feeds the parser byte by
// byte; both keep their state between calls, so a frame may be split over several reads. Each
// connect starts with disconnect, which clears buffer and parser, so bytes of an old link never
// mix with a new one.
constexpr unsigned kSerialSpeed = 921600;
// Bytes taken in one get_message call without a delivered or dropped frame before the link
// counts as broken: more than two of the longest frames, every byte doubled.
constexpr unsigned kMaxSteps = 1024;
// Empty reads in a row after which the call gives up and the next frame may be of any type.
constexpr unsigned kEmptyReadsBeforeResync = 6;
constexpr unsigned kMaxSerialRead = 256;
constexpr std::uint8_t kRadioOffType = 0x37;

}  // namespace

void ft::FtClose::operator()(FtDevice* device) const noexcept {
    FT_Close(device);
}

cSBS1::cSBS1() : cSBS1(&kivo::libcommon::process_stop()) {}

cSBS1::cSBS1(const kivo::libcommon::StopSignal* stop)
    : m_stop(stop), m_parser(std::make_unique<receiver::Sbs1FrameParser>()) {}

// Defaulted here because deleting m_parser needs the complete Sbs1FrameParser type.
cSBS1::~cSBS1() = default;

int cSBS1::connect(const char* device) {
    disconnect();
    ft::FT_HANDLE handle = nullptr;
    if (device == nullptr || ft::FT_OpenEx(device, 0, &handle, m_stop) != ft::FT_OK) {
        return -1;
    }
    // Ownership passes to m_device right after opening, so the disconnect on a refused baud rate
    // also closes the port.
    m_device.reset(handle);
    ft::FT_ResetDevice(handle);  // nothing to reset on a termios port
    ft::FT_SetDataCharacteristics(handle, ft::FT_BITS_8, ft::FT_STOP_BITS_1, ft::FT_PARITY_NONE);
    if (ft::FT_SetBaudRate(handle, kSerialSpeed) != ft::FT_OK) {
        disconnect();
        return -1;
    }
    m_connected = true;
    return 0;
}

int cSBS1::disconnect() {
    m_device.reset();
    m_connected = false;
    reset_input();
    return 0;
}

// Buffer and parser are cleared together: unread bytes or half a frame from before would otherwise
// run into the new stream.
void cSBS1::reset_input() {
    m_parser->reset();
    m_input_at = m_input_end = 0;
}

// Each read fills the buffer from its start, so read may only be called once all earlier bytes are
// consumed, as get_message makes sure.
void cSBS1::input_appended(std::size_t count) {
    m_input_at = 0;
    m_input_end = count;
}

int cSBS1::read() {
    if (!m_device) {
        return -1;
    }
    unsigned waiting = 0;
    ft::FT_GetQueueStatus(m_device.get(), &waiting);
    // Asks for no more than is already queued and at most 256 bytes; the rest waits for the next
    // call. An empty queue gives a size of 0, which get_message sees as an empty read.
    const unsigned size = std::min({waiting, kMaxSerialRead, static_cast<unsigned>(kInputSize)});
    unsigned count = 0;
    if (ft::FT_Read(m_device.get(), input_buffer(), size, &count) != ft::FT_OK) {
        // Only the flag changes here; the device stays open until disconnect.
        m_connected = false;
        return -1;
    }
    input_appended(count);
    return static_cast<int>(count);
}

int cSBS1::write(const void* data, unsigned size, unsigned* written) {
    if (ft::FT_Write(m_device.get(), data, size, written) != ft::FT_OK) {
        m_connected = false;
        return -1;
    }
    return 0;
}

int cSBS1::send_frame(std::uint8_t type, const std::uint8_t* payload, std::size_t size) {
    // The limit is on the payload before doubling, so the encoded frame may be longer than 200
    // bytes.
    if (size > receiver::kSbs1MaxPayload) {
        return -1;
    }
    const auto frame = receiver::encode_sbs1_frame(type, {payload, size});
    for (std::size_t at = 0; at < frame.size();) {
        unsigned written = 0;
        // A write may take only part of the frame: if 10 of 15 bytes go out, the next round sends
        // the last 5. A write of 0 bytes counts as a broken link, as the loop could otherwise spin
        // forever.
        if (write(frame.data() + at, static_cast<unsigned>(frame.size() - at), &written) != 0 ||
            written == 0) {
            m_connected = false;
            return -1;
        }
        at += written;
    }
    return 0;
}

// Gives 0 with `message` filled, 1 when there is no message this time but the link holds (a stall
// or a dropped frame), and -1 when the link must be given up.
int cSBS1::get_message(kivo::libdecode::ModeSMessage& message) {
    unsigned empty_reads = 0;
    for (unsigned step = 0; step < kMaxSteps;) {
        if (m_input_at == m_input_end) {
            const int got = read();
            if (got < 0) {
                return -1;
            }
            if (got > 0) {
                empty_reads = 0;
            } else if (++empty_reads == kEmptyReadsBeforeResync) {
                m_parser->resync();
                return 1;
            }
            continue;
        }
        // Counts consumed bytes only; empty reads are bounded by their own counter.
        ++step;
        switch (m_parser->take(m_input[m_input_at++])) {
            case receiver::Sbs1FrameParser::Result::more:
                break;
            case receiver::Sbs1FrameParser::Result::framing_error:
                m_parser->reset();
                return -1;
            case receiver::Sbs1FrameParser::Result::complete:
                if (receiver::sbs1_frame_to_message(m_parser->type(), m_parser->payload(),
                                                    message)) {
                    return 0;
                }
                // Frames of other types and those the sanitizer refuses end up here. The parser is
                // not reset, so the next call expects the following frame at once.
                ++m_dropped_frames;
                return 1;
        }
    }
    m_parser->reset();
    return -1;
}

int cSBS1Tcp::connect(const util::ResolvedAddress& address, unsigned short port) {
    disconnect();
    m_socket = receiver::connect_tcp(address, port, stop());
    if (!m_socket) {
        return -1;
    }
    set_connected(true);
    return 0;
}

void cSBS1Tcp::useselect(bool on, long seconds, long microseconds) {
    m_select = on;
    // Whole milliseconds only: 0 s and 100000 us give 100 ms, while anything under 1000 us becomes
    // 0.
    m_select_wait = std::chrono::milliseconds{seconds * 1000 + microseconds / 1000};
}

// Clears all state in any case; -1 merely says that no socket was open, and connect ignores it.
int cSBS1Tcp::disconnect() {
    const bool open = m_socket != nullptr;
    m_socket.reset();
    set_connected(false);
    reset_input();
    return open ? 0 : -1;
}

int cSBS1Tcp::read() {
    if (!m_socket) {
        return -1;
    }
    std::optional<std::chrono::milliseconds> wait;
    if (m_select) {
        wait = m_select_wait;
    }
    const auto result = m_socket->read(input_buffer(), kInputSize, wait);
    switch (result.status) {
        case ReceiverTransport::ReadStatus::data:
            input_appended(result.count);
            return static_cast<int>(result.count);
        case ReceiverTransport::ReadStatus::nothing:
            // With a 100 ms wait, the six empty reads that make get_message resync take up to
            // about 0.6 s.
            return 0;
        case ReceiverTransport::ReadStatus::end_of_stream:
        case ReceiverTransport::ReadStatus::failed:
            break;
    }
    set_connected(false);
    return -1;
}

int cSBS1Tcp::write(const void* data, unsigned size, unsigned* written) {
    *written = 0;
    const long sent = m_socket ? m_socket->write(static_cast<const std::uint8_t*>(data), size) : -1;
    // A missing socket, an error and a write of 0 bytes all count as a lost link, with `written`
    // left at 0.
    if (sent <= 0) {
        set_connected(false);
        return -1;
    }
    *written = static_cast<unsigned>(sent);
    return 0;
}

std::unique_ptr<cSBS1> make_sbs1_driver(ReceiverType type,
                                        const kivo::libcommon::StopSignal* stop) {
    switch (type) {
        case ReceiverType::Sbs1Tcp:
            return std::make_unique<cSBS1Tcp>(stop);
        case ReceiverType::Sbs1Usb:
            return std::make_unique<cSBS1>(stop);
        default:
            // Callers must check for null before using the driver.
            return nullptr;
    }
}

int util_disable_radio(cSBS1* driver) {
    static constexpr std::uint8_t kRadioOff[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    return driver != nullptr ? driver->send_frame(kRadioOffType, kRadioOff, sizeof kRadioOff) : -1;
}

}  // namespace kivo::decoder
