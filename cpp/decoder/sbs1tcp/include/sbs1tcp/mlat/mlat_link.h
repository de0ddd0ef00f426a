// The write side of the link to the MLAT server, and the thread that sends the frame batches.

#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include <libcommon/packet.h>
#include <libcommon/stop_signal.h>
#include <sbs1tcp/daemon/daemon_clock.h>
#include <sbs1tcp/mlat/mlat_batch_queue.h>

#include <sys/socket.h>

namespace kivo::decoder::mlat {

// Everything the station writes to its MLAT server: the MLAT thread's own packets
// (registration, lists, time references, pings) and the frame batches of the queue, which the
// sender thread writes. No write waits in the kernel and no lock is held while room is awaited:
// what the socket does not take of a packet is kept here, and nothing goes before its rest, so
// the stream stays whole however slow the link. The MLAT thread's packets go before the batches
// still queued. The lock is the link's; the queue's own lock is taken under it.
class LinkWriter {
public:
    explicit LinkWriter(BatchQueue& queue);
    ~LinkWriter();
    LinkWriter(const LinkWriter&) = delete;
    LinkWriter& operator=(const LinkWriter&) = delete;

    // The clock of the waits, the loss reports and the status times. Set before the sender
    // starts; it must outlive the writer's use.
    void set_clock(const DaemonClock& clock) { m_clock = &clock; }
    const DaemonClock& clock() const { return *m_clock; }

    // After a connect: packets go to `fd`, a TCP stream or, over UDP, each to `remote`, stamped
    // with `session`.
    void open(int fd, bool udp, const sockaddr_storage& remote, std::uint32_t session);
    // Registered as `session`: the queue takes batches from now on.
    void start_session(std::uint32_t session);
    // Before the descriptor closes: nothing more is written to it, a packet not yet written is
    // dropped and the queue's session ends. Safe when not open.
    void close();

    // One of the MLAT thread's packets; while one before it is unfinished, waits up to `limit`
    // for room. Its size once the link has taken it on, 0 when no room came in time or the stop
    // was requested, -1 when the link is closed or the write failed.
    int send(sPacket& packet, std::chrono::milliseconds limit,
             const kivo::libcommon::StopSignal& stop);

    // The sender thread's body: writes the queued batches until `stop` or `end`, and reports
    // the batches lost. A batch counts as sent (g_mlat_data_sent, "mlat-time-last-push") once
    // its last byte is written.
    void serve(const kivo::libcommon::StopSignal& stop, const std::atomic<bool>& end);
    // Ends the sender's wait: a batch was queued, the link changed or the sender must end.
    void wake();

private:
    enum class Flush { done, no_room, failed };

    void stage_locked(sPacket& packet, bool batch);
    Flush flush_locked();
    void finished_locked();
    void report_lost(std::uint64_t lost);

    BatchQueue& m_queue;
    const DaemonClock* m_clock = &system_daemon_clock();
    std::mutex m_mutex;
    int m_fd = -1;
    bool m_udp = false;
    bool m_broken = false;  // a stream write failed: nothing more goes on this link
    sockaddr_storage m_remote{};
    std::uint32_t m_session = 0;
    // The packet being written and how far.
    std::array<std::uint8_t, sPacket::kHeaderSize + sPacket::kMaxPayload> m_rest{};
    std::size_t m_rest_at = 0;
    std::size_t m_rest_end = 0;
    bool m_rest_is_batch = false;
    std::uint32_t m_rest_frames = 0;
    // The MLAT thread waits for room: the sender starts no new batch meanwhile.
    std::atomic<int> m_own_waiting{0};
    int m_wake = -1;  // an eventfd
};

// The thread that writes the queued batches. Stopped with its owner's stop request or stop();
// stop() is safe without start and twice.
class LinkSender {
public:
    LinkSender(LinkWriter& writer, const kivo::libcommon::StopSignal& stop);
    ~LinkSender();
    LinkSender(const LinkSender&) = delete;
    LinkSender& operator=(const LinkSender&) = delete;

    void start();
    void stop();

private:
    LinkWriter& m_writer;
    const kivo::libcommon::StopSignal& m_stop;
    std::atomic<bool> m_end{false};
    std::thread m_thread;
};

}  // namespace kivo::decoder::mlat
