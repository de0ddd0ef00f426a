// The termios implementation behind the FTDI-style serial calls.

#include "receiver/ft_serial.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#include "receiver/fd_transport.h"
#include "receiver/transports.h"

namespace kivo::decoder::ft {

// The open port: a descriptor whose reads poll on the stop request too.
class FtDevice final : public receiver::FdTransport {
public:
    using FdTransport::FdTransport;
    // Being neither file nor standard input, this kind makes FdTransport::read pace the reads that
    // follow a short one.
    TransportKind kind() const override { return TransportKind::serial; }
};

namespace {

// VTIME 2: a read gives up after 0.2 s without input.
constexpr std::chrono::milliseconds kReadTimeout{200};
constexpr unsigned kQueueStatus = 128;

// Maps a null handle to -1, so callers need only one test for an unusable port.
int descriptor(FT_HANDLE handle) {
    return handle != nullptr ? handle->descriptor() : -1;
}

}  // namespace

FT_STATUS FT_Initialize() {
    return FT_OK;
}

FT_STATUS FT_Shutdown() {
    return FT_OK;
}

// The handle is cleared before anything can fail, so a failed open leaves null, which the other
// calls accept. The device keeps the `stop` pointer, so the signal must outlive the handle.
FT_STATUS FT_OpenEx(const char* name, unsigned, FT_HANDLE* handle,
                    const kivo::libcommon::StopSignal* stop) {
    *handle = nullptr;
    // Non-blocking only while opening, so that a port without carrier does not hold the open.
    const int fd = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return FT_FAILED;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // No FtDevice owns the descriptor yet, so a failure in any of these steps has to close it
    // here.
    if (::ioctl(fd, TIOCEXCL) != 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return FT_FAILED;
    }
    ::tcflush(fd, TCIOFLUSH);
    *handle = std::make_unique<FtDevice>(fd, stop).release();  // FT_Close deletes it
    return FT_OK;
}

// The device's destructor closes the descriptor. A null handle does nothing, and the handle must
// not be used afterwards.
FT_STATUS FT_Close(FT_HANDLE handle) {
    delete handle;
    return FT_OK;
}

FT_STATUS FT_ResetDevice(FT_HANDLE) {
    return FT_FAILED;
}

FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, std::uint8_t, std::uint8_t, std::uint8_t) {
    const int fd = descriptor(handle);
    termios settings{};
    if (fd < 0 || ::tcgetattr(fd, &settings) != 0) {
        return FT_FAILED;
    }
    ::cfmakeraw(&settings);
    // CSIZE is the mask of all the size bits, so it is cleared before CS8 is set; dropping CRTSCTS
    // turns hardware flow control off.
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CRTSCTS);
    settings.c_cflag |= CS8 | CREAD | CLOCAL | HUPCL;
    // With VMIN at 0 a read returns as soon as a byte is there, or with 0 bytes once VTIME, in
    // tenths of a second, has run out.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 2;
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        return FT_FAILED;
    }
    ::tcflush(fd, TCIFLUSH);
    return FT_OK;
}

// Changes only the speeds and keeps the other settings of the port. A speed without a termios code
// fails before the port is touched, and `*code` is read only after that test.
FT_STATUS FT_SetBaudRate(FT_HANDLE handle, unsigned speed) {
    const int fd = descriptor(handle);
    const auto code = receiver::serial_speed_code(speed);
    termios settings{};
    if (fd < 0 || !code || ::tcgetattr(fd, &settings) != 0 ||
        ::cfsetispeed(&settings, static_cast<speed_t>(*code)) != 0 ||
        ::cfsetospeed(&settings, static_cast<speed_t>(*code)) != 0 ||
        ::tcsetattr(fd, TCSANOW, &settings) != 0) {
        return FT_FAILED;
    }
    ::tcflush(fd, TCIFLUSH);
    return FT_OK;
}

FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, unsigned size, unsigned* count) {
    *count = 0;
    if (handle == nullptr) {
        return FT_FAILED;
    }
    // The time-out is spent in poll() before the read itself, which is why a read of 0 bytes after
    // readiness can be taken as a hang-up.
    const auto result = handle->read(static_cast<std::uint8_t*>(buffer), size, kReadTimeout);
    switch (result.status) {
        case ReceiverTransport::ReadStatus::data:
            *count = static_cast<unsigned>(result.count);
            return FT_OK;
        // Time-out and stop request look alike to the caller: FT_OK with a count of 0.
        case ReceiverTransport::ReadStatus::nothing:
            return FT_OK;
        case ReceiverTransport::ReadStatus::end_of_stream:
            // Readable and then nothing: the port hung up (a USB adapter unplugged).
        case ReceiverTransport::ReadStatus::failed:
            break;
    }
    return FT_FAILED;
}

// A short write is still a success, so the caller has to compare the count with `size` and send
// the rest itself. Zero bytes written counts as a failure.
FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, unsigned size, unsigned* count) {
    *count = 0;
    const long written =
        handle != nullptr ? handle->write(static_cast<const std::uint8_t*>(buffer), size) : -1;
    if (written <= 0) {
        std::fprintf(stderr, "Could not write to %d, errno: %d\n", descriptor(handle), errno);
        return FT_FAILED;
    }
    *count = static_cast<unsigned>(written);
    return FT_OK;
}

FT_STATUS FT_GetQueueStatus(FT_HANDLE, unsigned* waiting) {
    *waiting = kQueueStatus;
    return FT_OK;
}

}  // namespace kivo::decoder::ft
