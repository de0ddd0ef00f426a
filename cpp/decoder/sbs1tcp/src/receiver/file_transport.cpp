// Opens a recording file or standard input as the receiver's stream.

#include <fcntl.h>
#include <unistd.h>

#include "receiver/fd_transport.h"
#include "receiver/transports.h"

namespace kivo::decoder::receiver {

namespace {

// Input only: whatever is written to a file or standard input would reach no receiver.
class InputTransport final : public FdTransport {
public:
    InputTransport(int fd, TransportKind kind, const kivo::libcommon::StopSignal* stop)
        : FdTransport(fd, stop), m_kind(kind) {}
    ~InputTransport() override {
        if (m_kind == TransportKind::standard_input) {
            release();
        }
    }
    TransportKind kind() const override { return m_kind; }
    long write(const std::uint8_t*, std::size_t) override { return -1; }

private:
    TransportKind m_kind;
};

}  // namespace

std::unique_ptr<ReceiverTransport> open_file(const std::string& path,
                                             const kivo::libcommon::StopSignal* stop) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    return std::make_unique<InputTransport>(fd, TransportKind::file, stop);
}

std::unique_ptr<ReceiverTransport> open_standard_input(const kivo::libcommon::StopSignal* stop) {
    return std::make_unique<InputTransport>(STDIN_FILENO, TransportKind::standard_input, stop);
}

}  // namespace kivo::decoder::receiver
