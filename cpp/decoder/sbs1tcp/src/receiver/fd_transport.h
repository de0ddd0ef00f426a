// A receiver transport over one owned descriptor, with paced reads to spare CPU.

#pragma once

#include <chrono>

#include <sbs1tcp/receiver/receiver_transport.h>

namespace kivo::libcommon {
class StopSignal;
}

namespace kivo::decoder::receiver {

// A transport over one descriptor that it owns: reads wait with poll() on the descriptor and
// on the stop request.
//
// A receiver that streams sends a few frames at a time; waking for each small piece costs a
// poll and a read (and a hand-off to the processing thread) every few hundred microseconds,
// whatever the rate. After a read that did not fill the buffer, the next one therefore waits
// until kReadInterval has passed since it, so that it finds the bytes of that interval together.
// A full buffer is read again at once. Recordings (files, standard input) are read unpaced.
class FdTransport : public ReceiverTransport {
public:
    // 10 ms hold at most 220 frames at 22,000 frames/s, a few reads' worth, and add no more
    // delay than that to a frame: its receiver timestamp is taken by the receiver, and the
    // receive time the program stamps is used in whole seconds or for ageing.
    static constexpr std::chrono::milliseconds kReadInterval{10};

    FdTransport(int fd, const kivo::libcommon::StopSignal* stop) : m_fd(fd), m_stop(stop) {}
    ~FdTransport() override;
    FdTransport(const FdTransport&) = delete;
    FdTransport& operator=(const FdTransport&) = delete;

    ReadResult read(std::uint8_t* buffer, std::size_t size,
                    std::optional<std::chrono::milliseconds> wait) override;
    long write(const std::uint8_t* data, std::size_t size) override;

    int descriptor() const { return m_fd; }
    // Tests lengthen it to see the pause.
    void set_read_interval(std::chrono::milliseconds interval) { m_read_interval = interval; }

protected:
    // Gives the descriptor up without closing it.
    int release();

private:
    enum class Wait { ready, nothing, failed };
    Wait wait_readable(std::optional<std::chrono::milliseconds> wait) const;
    // False when a stop request ended the pause.
    bool pause_after_short_read() const;

    int m_fd;
    const kivo::libcommon::StopSignal* m_stop;
    std::chrono::milliseconds m_read_interval = kReadInterval;
    // Set after a read that left room in the buffer: the next read waits until then.
    std::optional<std::chrono::steady_clock::time_point> m_next_read;
};

}  // namespace kivo::decoder::receiver
