// A receiver's open byte source, whatever carries it.

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kivo::decoder {

enum class TransportKind { none, serial, child_process, tcp, file, standard_input };

// One open byte source of a receiver. Closing is destruction.
class ReceiverTransport {
public:
    enum class ReadStatus { data, nothing, end_of_stream, failed };
    struct ReadResult {
        ReadStatus status;
        std::size_t count = 0;
    };

    virtual ~ReceiverTransport() = default;
    virtual TransportKind kind() const = 0;
    // Waits up to `wait` (without a limit when empty) for input and reads what is there. A stop
    // request ends the wait with nothing.
    virtual ReadResult read(std::uint8_t* buffer, std::size_t size,
                            std::optional<std::chrono::milliseconds> wait) = 0;
    // The bytes written; 0 when the receiver took none, negative on failure.
    virtual long write(const std::uint8_t* data, std::size_t size) = 0;
};

}  // namespace kivo::decoder

namespace kivo::decoder {

// How long a child decoder program gets to end after SIGTERM, and after SIGKILL, before the
// driver gives up on it; at the orderly stop it gets `orderly_grace` after SIGTERM.
struct ChildStopTiming {
    std::chrono::milliseconds grace{3000};
    std::chrono::milliseconds orderly_grace{1000};
    std::chrono::milliseconds kill_wait{3000};
};

}  // namespace kivo::decoder
