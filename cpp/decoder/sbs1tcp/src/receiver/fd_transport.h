#pragma once

#include <sbs1tcp/receiver/receiver_transport.h>

namespace kivo::libcommon {
class StopSignal;
}

namespace kivo::decoder::receiver {

// A transport over one descriptor that it owns: reads wait with poll() on the descriptor and
// on the stop request.
class FdTransport : public ReceiverTransport {
public:
    FdTransport(int fd, const kivo::libcommon::StopSignal* stop) : m_fd(fd), m_stop(stop) {}
    ~FdTransport() override;
    FdTransport(const FdTransport&) = delete;
    FdTransport& operator=(const FdTransport&) = delete;

    ReadResult read(std::uint8_t* buffer, std::size_t size,
                    std::optional<std::chrono::milliseconds> wait) override;
    long write(const std::uint8_t* data, std::size_t size) override;

    int descriptor() const { return m_fd; }

protected:
    // Gives the descriptor up without closing it.
    int release();

private:
    enum class Wait { ready, nothing, failed };
    Wait wait_readable(std::optional<std::chrono::milliseconds> wait) const;

    int m_fd;
    const kivo::libcommon::StopSignal* m_stop;
};

}  // namespace kivo::decoder::receiver
