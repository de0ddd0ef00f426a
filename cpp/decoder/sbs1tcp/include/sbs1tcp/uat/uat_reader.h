// Reads the UAT demodulator's output over TCP or UDP into the message ring.

#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <libcommon/clock.h>
#include <libcommon/cring.h>
#include <libcommon/impl/monitor_impl.h>
#include <libcommon/stop_signal.h>
#include <libdecode/uat_message.h>
#include <sbs1tcp/daemon/throttled_count.h>
#include <sbs1tcp/reader/reader_globals.h>

namespace timekeeping {
class SystemTimeKeeper;
}

namespace kivo::decoder {

// One datagram of the UAT demodulator's raw frame stream, read field by field: offset 0 the
// direction, 2-3 the payload length (little-endian), 16 onwards the payload; the other bytes are
// not interpreted.
struct udp_frame_t {
    static constexpr std::size_t kHeaderBytes = 16;
    static constexpr std::size_t kMaxPayloadBytes = 512;
    static constexpr std::size_t kMaxBytes = kHeaderBytes + kMaxPayloadBytes;

    std::uint8_t direction = 0;  // '-' downlink
    std::uint16_t payload_length = 0;
    std::span<const std::uint8_t> payload;  // a view into the datagram

    // The frame of a datagram that is longer than 15 bytes, at most kMaxBytes long and exactly
    // 16 + its payload length; nothing for any other.
    static std::optional<udp_frame_t> parse(std::span<const std::uint8_t> datagram);
};

// The UAT reader's waits and intervals.
struct UATReaderTiming {
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds retry_pause{10000};  // after a failed or short-lived connection
    std::chrono::milliseconds tcp_wait{2000};      // one wait for text from the demodulator
    std::chrono::milliseconds udp_wait{1000};      // at most one wait for a datagram
    std::chrono::milliseconds ping_interval{10000};
    std::chrono::milliseconds report_interval{60000};          // repeated log lines
    std::chrono::milliseconds ring_room_wait = kRingRoomWait;  // for room in a full ring
};

// What the reader talks to besides the ring, the program clock and the monitor; empty members
// take the production defaults.
struct UATReaderDependencies {
    // The clock of pings, connection ages and reports. Never null; it must outlive the reader.
    const kivo::libcommon::Clock* clock = &kivo::libcommon::steady_clock();
    // Log lines; default: standard output.
    std::function<void(const std::string&)> print;
    // Every wait ends on it; null waits for stop() alone.
    const kivo::libcommon::StopSignal* stop = &kivo::libcommon::process_stop();
};

// The reader's settings.
struct UATReaderOptions {
    UATReaderTiming timing;
    // The demodulator's host; default: the option `uat-host`, read when the thread starts.
    std::function<std::string()> host;
};

// Reads UAT messages from a UAT demodulator program, as text lines over TCP or as raw frames over
// UDP (asked for with "ping" datagrams), and pushes the downlink messages into the message ring
// for the processing thread. It runs one thread that connects, and reconnects, until stopped;
// a TCP connection that delivers no message to push for the reader's no-data time-out
// (`g_sbs1_global_timeout`, read at each connect), whatever other bytes it sends, is ended and
// made again. It takes the place of the reader thread for the two UAT receiver types.
class UATReader {
public:
    enum class Mode : int {
        UDP = 0,  // raw frames
        TCP = 1,  // text lines
    };

    using RingElement = ReceivedMessage;  // of the message ring
    // How long a push may wait for room in a full ring, and the request that ends the wait.
    struct RoomWait {
        std::chrono::milliseconds bound;
        const kivo::libcommon::StopSignal* stop;
    };
    // Puts one message into the message ring; returns how many older messages it overwrote.
    using Push = std::function<unsigned(const kivo::libdecode::UATMessage&, const RoomWait&)>;
    using SteadyClock = std::chrono::steady_clock;

    using Timing = UATReaderTiming;
    using Dependencies = UATReaderDependencies;
    using Options = UATReaderOptions;

    // The longest text line that is still taken; anything longer is dropped up to its line feed.
    static constexpr std::size_t kMaxLineLength = 2048;

    // Throws std::runtime_error "Unknown mode: {}" for a mode other than UDP and TCP. The clock
    // and the monitor must outlive the reader.
    UATReader(unsigned short port, Mode mode, Push push, const timekeeping::SystemTimeKeeper& clock,
              libcommon_impl::MonitorImpl& monitor, Dependencies dependencies = {},
              Options options = {});

    // The same, pushing into a message ring, which must outlive the reader.
    template <unsigned N>
    UATReader(unsigned short port, Mode mode, cring<RingElement, N>& ring,
              const timekeeping::SystemTimeKeeper& clock, libcommon_impl::MonitorImpl& monitor,
              Dependencies dependencies = {}, Options options = {})
        : UATReader(port, mode, push_into(ring), clock, monitor, std::move(dependencies),
                    std::move(options)) {}

    ~UATReader();
    UATReader(const UATReader&) = delete;
    UATReader& operator=(const UATReader&) = delete;

    // Starts the thread unless it runs; again after a stop.
    void start();
    // Ends the thread's current wait and joins it; nothing when not started.
    void stop();

    // The thread body.
    void thread();

    // The parsing steps, on the reader's thread (tests call them directly).
    // Takes every complete line from the front of `buffer`; an incomplete rest stays. Returns
    // how many messages it pushed.
    std::size_t process_ascii_buffer(std::string& buffer);
    // Whether the line was pushed as a message.
    bool process_one_ascii_line(std::string_view line);
    void process_one_raw_frame(const udp_frame_t& frame);

    template <unsigned N>
    static Push push_into(cring<RingElement, N>& ring) {
        return [&ring](const kivo::libdecode::UATMessage& message, const RoomWait& wait) {
            const RingElement element(std::in_place_index<1>, message);
            return ring.push_waiting(&element, 1, wait.bound, wait.stop);
        };
    }

private:
    void run_tcp_connection(const std::string& host);
    void run_udp_connection(const std::string& host);
    void push(kivo::libdecode::UATMessage& message);
    void report_parse_error(std::string_view line);
    // Writes the repeated-event lines whose interval is over; with `all`, every pending one.
    void report_pending(bool all);
    void print_parse_errors(std::uint64_t count) const;
    void print_overwrites(std::uint64_t count) const;
    void print(const std::string& text) const;
    SteadyClock::time_point now() const;

    std::uint16_t m_port;
    Mode m_mode;
    Push m_push;
    const timekeeping::SystemTimeKeeper& m_clock;
    libcommon_impl::MonitorImpl& m_monitor;
    Dependencies m_dependencies;
    Options m_options;
    kivo::libcommon::StopSignal m_stop;  // follows m_dependencies.stop; stop() requests it
    std::atomic<bool> m_running{false};
    std::jthread m_thread;

    // Reader-thread state.
    bool m_discarding_line = false;  // inside a line that grew beyond kMaxLineLength
    ThrottledCount m_parse_errors;
    std::string m_last_bad_line;  // control characters stripped
    ThrottledCount m_overwrites;
};

}  // namespace kivo::decoder
