// Opens a receiver's serial port raw with hardware flow control.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "receiver/fd_transport.h"
#include "receiver/transports.h"

namespace kivo::decoder::receiver {

namespace {

// Opens a serial device at one of a fixed set of speeds and wraps it in a transport. The speed
// table turns a baud number into its termios code; both the support check and open_serial rely on
// it, so a new speed needs only a new row. A failure at any checked step gives null.
struct SerialSpeed {
    unsigned baud;
    speed_t code;
};

constexpr SerialSpeed kSpeeds[] = {
    {9600, B9600},     {19200, B19200},   {57600, B57600},     {115200, B115200},
    {230400, B230400}, {921600, B921600}, {3000000, B3000000}, {3500000, B3500000},
};

class SerialTransport final : public FdTransport {
public:
    using FdTransport::FdTransport;
    TransportKind kind() const override { return TransportKind::serial; }
};

}  // namespace

bool serial_speed_supported(unsigned speed) {
    return std::any_of(std::begin(kSpeeds), std::end(kSpeeds),
                       [speed](const SerialSpeed& s) { return s.baud == speed; });
}

std::optional<unsigned> serial_speed_code(unsigned speed) {
    const auto* entry = std::find_if(std::begin(kSpeeds), std::end(kSpeeds),
                                     [speed](const SerialSpeed& s) { return s.baud == speed; });
    if (entry == std::end(kSpeeds)) {
        return std::nullopt;
    }
    return entry->code;
}

std::unique_ptr<ReceiverTransport> open_serial(const std::string& device, unsigned speed,
                                               const kivo::libcommon::StopSignal* stop) {
    // Looked up before opening, so an unlisted speed never touches the device.
    const auto code = serial_speed_code(speed);
    if (!code) {
        return nullptr;
    }
    // O_NOCTTY keeps the port from becoming the process's controlling terminal, and O_NONBLOCK
    // keeps the open from waiting for a carrier signal.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    // The transport takes over the descriptor before the steps that can fail, as their early
    // returns close nothing themselves.
    auto transport = std::make_unique<SerialTransport>(fd, stop);
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        return nullptr;
    }
    ::cfmakeraw(&settings);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    // Set after cfmakeraw, which rewrites the character size itself. CLOCAL ignores the modem
    // control lines, and CRTSCTS turns on RTS/CTS flow control.
    settings.c_cflag |= CS8 | CREAD | CLOCAL | CRTSCTS;
    // Bytes with framing or parity errors are dropped; otherwise they would be read as 0.
    settings.c_iflag |= IGNPAR;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 20;
    if (::cfsetispeed(&settings, *code) != 0 || ::cfsetospeed(&settings, *code) != 0 ||
        ::tcsetattr(fd, TCSANOW, &settings) != 0) {
        return nullptr;
    }
    ::tcflush(fd, TCIOFLUSH);
    return transport;
}

}  // namespace kivo::decoder::receiver
