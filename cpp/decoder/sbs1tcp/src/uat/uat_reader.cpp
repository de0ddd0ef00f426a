// Reads the UAT demodulator's stream and datagrams into the message ring.

#include <sbs1tcp/uat/uat_reader.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <libcommon/csocket.h>
#include <libcommon/net_address.h>
#include <libcommon/util_thread.h>
#include <sbs1tcp/settings/receiver_globals.h>

#include "settings/option_text.h"

namespace kivo::decoder {

namespace {

using std::chrono::milliseconds;

// Keeps one background thread linked to the UAT demodulator, over TCP as a byte stream or over UDP
// as datagrams asked for with pings. thread() calls run_tcp_connection or run_udp_connection again
// and again; each call handles one connection and does its own waiting before a retry. Received
// data goes on to process_ascii_buffer or process_one_raw_frame. m_running pairs start() with
// stop(), and m_stop is the signal that the loops and pauses check.
constexpr std::size_t kLineBufferRoom = 2048;
constexpr std::size_t kReceiveBytes = 1024;
// A char array rather than a string literal, so size() is 4 and no terminating zero is sent.
constexpr std::array<char, 4> kPing = {'p', 'i', 'n', 'g'};

// Probes after 60 s of silence, 10 s apart, 6 of them: a peer whose host went away without a
// FIN ends the connection within about two minutes instead of the kernel's two hours.
bool turn_on_keepalive(int fd) {
    struct Setting {
        int level;
        int name;
        int value;
    };
    static constexpr std::array<Setting, 4> kKeepAlive = {{
        {SOL_SOCKET, SO_KEEPALIVE, 1},
        {IPPROTO_TCP, TCP_KEEPIDLE, 60},
        {IPPROTO_TCP, TCP_KEEPINTVL, 10},
        {IPPROTO_TCP, TCP_KEEPCNT, 6},
    }};
    // all_of stops at the first refused option, so errno still belongs to that one when the caller
    // prints it. SO_KEEPALIVE comes first: if a later option fails, probing stays on with the
    // system's timing.
    return std::all_of(kKeepAlive.begin(), kKeepAlive.end(), [fd](const Setting& setting) {
        return ::setsockopt(fd, setting.level, setting.name, &setting.value,
                            sizeof setting.value) == 0;
    });
}

// Called from the constructor's initializer list, so a number cast to Mode that matches neither
// value throws before a thread can exist. Without it, thread() would treat such a value as UDP.
UATReader::Mode checked(UATReader::Mode mode) {
    if (mode != UATReader::Mode::UDP && mode != UATReader::Mode::TCP) {
        throw std::runtime_error(fmt::format("Unknown mode: {}", static_cast<int>(mode)));
    }
    return mode;
}

}  // namespace

// Starts no thread. The later initializers read m_dependencies and m_options, because the
// parameters have been moved from; both members must therefore stay declared ahead of m_stop,
// m_parse_errors and m_overwrites.
UATReader::UATReader(unsigned short port, Mode mode, Push push,
                     const timekeeping::SystemTimeKeeper& clock,
                     libcommon_impl::MonitorImpl& monitor, Dependencies dependencies,
                     Options options)
    : m_port(port),
      m_mode(checked(mode)),
      m_push(std::move(push)),
      m_clock(clock),
      m_monitor(monitor),
      m_dependencies(std::move(dependencies)),
      m_options(std::move(options)),
      m_stop(m_dependencies.stop),
      m_parse_errors(m_options.timing.report_interval),
      m_overwrites(m_options.timing.report_interval) {
    // An empty callback gets a default here, so thread() and print() can call theirs without a
    // check. The host option is read when the thread starts, not at construction.
    if (!m_options.host) {
        m_options.host = [] { return option_text("uat-host", "127.0.0.1"); };
    }
    if (!m_dependencies.print) {
        m_dependencies.print = [](const std::string& text) {
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
        };
    }
}

// The thread uses this object, so it must end first. The destructor of std::jthread would join
// too, but it signals only its own stop token, which thread() does not take.
UATReader::~UATReader() {
    stop();
}

void UATReader::start() {
    if (m_running.exchange(true)) {
        return;
    }
    // Must come before the thread is created: a request left from an earlier stop() would end the
    // new thread's loop at once.
    m_stop.reset();
    m_thread = std::jthread(&UATReader::thread, this);
}

void UATReader::stop() {
    // Only the caller that turns m_running off requests the stop and joins; a second call returns
    // at once, even if the first is still joining.
    if (!m_running.exchange(false)) {
        return;
    }
    m_stop.request();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void UATReader::thread() {
    util::util_thread_set_name("thread");
    // Read once per start, so a changed host takes effect only after stop() and start().
    const std::string host = m_options.host();
    while (!m_stop.requested()) {
        // Also covers the UDP runs that leave their loop with the gauge still at 1.
        m_monitor.set("rx_connected", 0);
        if (m_mode == Mode::TCP) {
            run_tcp_connection(host);
        } else {
            run_udp_connection(host);
        }
    }
    m_monitor.set("rx_connected", 0);
    report_pending(true);
    print("[reader][i]UAT reader terminated\n");
}

void UATReader::run_tcp_connection(const std::string& host) {
    const Timing& timing = m_options.timing;
    csocket socket;
    socket.setStopSignal(&m_stop);
    print(
        fmt::format("[reader][i]Connecting to the UAT demodulator on tcp://{}:{}\n", host, m_port));
    if (socket.connect(host.c_str(), m_port, timing.connect_timeout) != 0) {
        // A connect that failed while a stop was requested is not logged as an error.
        if (!m_stop.requested()) {
            print(
                fmt::format("[reader][e]Failed to connect to the UAT demodulator on tcp://{}:{}\n",
                            host, m_port));
            m_stop.wait_for(timing.retry_pause);
        }
        return;
    }
    if (!turn_on_keepalive(socket.descriptor())) {
        print(fmt::format("[reader][w]Cannot turn on TCP keep-alive to the UAT demodulator: {}\n",
                          std::strerror(errno)));
    }
    const SteadyClock::time_point connected_at = now();
    m_monitor.set("rx_connected", 1);
    print(
        fmt::format("[reader][i]Connected to the UAT demodulator on tcp://{}:{}\n", host, m_port));
    // A hung demodulator keeps its connection open, silent or sending what is no message (junk,
    // lines the reader does not take); only a time-out from the last message handed on ends it.
    const std::uint32_t no_data_seconds = g_sbs1_global_timeout.load();
    const auto no_data_timeout = m_dependencies.clock->seconds(no_data_seconds);
    SteadyClock::time_point last_message = connected_at;

    std::string buffer;
    buffer.reserve(kLineBufferRoom);
    // This member outlives the connection. The new stream begins with a new line, so a discard
    // left over from the last one must not carry on into it.
    m_discarding_line = false;
    std::array<char, kReceiveBytes> received{};
    while (!m_stop.requested()) {
        report_pending(false);
        const int ready = socket.wait_readable(timing.tcp_wait);
        if (ready != 0) {
            // A failed wait becomes -1, so it leaves through the same break as a receive error and
            // the peer's close, which recv reports as 0.
            const int n = ready > 0 ? socket.recv(received.data(), received.size()) : -1;
            if (n <= 0) {
                break;
            }
            buffer.append(received.data(), static_cast<std::size_t>(n));
            if (process_ascii_buffer(buffer) != 0) {
                last_message = now();
            }
        }
        // After every read too: junk arriving faster than a wait ends would never reach it.
        if (now() - last_message >= no_data_timeout) {
            print(fmt::format("[reader][w]No UAT data for {} s, reconnecting\n", no_data_seconds));
            break;
        }
    }
    m_monitor.set("rx_connected", 0);
    print("[reader][i]Disconnected from the UAT demodulator\n");
    // A demodulator that accepts and closes at once must not make the reader spin.
    if (now() - connected_at < timing.retry_pause) {
        m_stop.wait_for(timing.retry_pause);
    }
}

void UATReader::run_udp_connection(const std::string& host) {
    const Timing& timing = m_options.timing;
    const util::ResolvedAddress peer{AF_INET, host};
    sockaddr_storage to{};
    if (util::configure_endpoint_address(&to, peer, m_port) != 1) {
        print(fmt::format(
            "[reader][e]The UAT demodulator's address {} is no dotted IPv4 address: no UAT frames "
            "can be requested\n",
            host));
        // The host text cannot change while this thread runs, so another try would fail the same
        // way. Staying here until the stop prints the error once instead of on each round of
        // thread().
        while (!m_stop.wait_for(timing.retry_pause)) {
        }
        return;
    }
    // Connected, so that the kernel takes datagrams from the demodulator's address and port only
    // and reports a demodulator that has gone away.
    csocket socket;
    socket.setStopSignal(&m_stop);
    const int on = 1;
    // The chain ends at the first failing call, so the errno printed below comes from that step.
    if (socket.makeUDP(AF_INET) < 0 ||
        ::setsockopt(socket.descriptor(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        socket.connect(peer, m_port, milliseconds{0}) != 0) {
        print(fmt::format("[reader][e]Cannot open a UDP socket to udp://{}:{}: {}\n", host, m_port,
                          std::strerror(errno)));
        m_stop.wait_for(timing.retry_pause);
        return;
    }
    print(fmt::format("[reader][i]Requesting UAT frames from udp://{}:{}\n", host, m_port));

    bool receiving = false;
    // Due at once, so the first ping goes out before the first wait.
    SteadyClock::time_point next_ping = now();
    std::array<std::uint8_t, udp_frame_t::kMaxBytes> datagram{};
    while (!m_stop.requested()) {
        report_pending(false);
        if (now() >= next_ping) {
            // The result is not checked: a ping that was lost or could not be sent is made up for
            // by the next, one ping_interval later.
            socket.sendto(kPing.data(), kPing.size(), &to);
            next_ping = now() + timing.ping_interval;
        }
        // Rounded up: with 0.4 ms left, rounding down would give a wait of 0 and the loop would
        // spin until the ping is due.
        const auto until_ping = std::chrono::ceil<milliseconds>(next_ping - now());
        // An overdue ping, say -3 ms, gives a wait of 0. The upper bound udp_wait brings the loop
        // back to the stop check and report_pending even when the next ping is far off.
        const int ready =
            socket.wait_readable(std::clamp(until_ping, milliseconds{0}, timing.udp_wait));
        if (ready == 0) {
            continue;
        }
        if (ready < 0) {
            break;
        }
        sockaddr_storage from{};
        const int n = socket.recvfrom(datagram.data(), datagram.size(), &from, true);
        if (n < 0) {
            // A socket can be reported readable and still have nothing to read, for instance when
            // the kernel drops a datagram with a bad checksum.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            if (errno == ECONNREFUSED) {
                // Nobody listens on the port any more; the next ping asks again.
                if (receiving) {
                    receiving = false;
                    m_monitor.set("rx_connected", 0);
                    print("[reader][i]Disconnected from the UAT demodulator\n");
                }
                continue;
            }
            print(fmt::format("[reader][e]Receiving from udp://{}:{} failed: {}\n", host, m_port,
                              std::strerror(errno)));
            m_stop.wait_for(timing.retry_pause);
            break;
        }
        // The first datagram of any content counts as contact, even one that is refused below for
        // its size or by parse.
        if (!receiving) {
            receiving = true;
            m_monitor.set("rx_connected", 1);
            print(fmt::format("[reader][i]Receiving UAT frames from udp://{}:{}\n", host, m_port));
        }
        // recvfrom reports the whole size of a datagram longer than the buffer: one to refuse.
        const auto size = static_cast<std::size_t>(n);
        if (size > datagram.size()) {
            continue;
        }
        if (const auto frame = udp_frame_t::parse({datagram.data(), size})) {
            process_one_raw_frame(*frame);
        }
    }
}

void UATReader::print(const std::string& text) const {
    m_dependencies.print(text);
}

// Time comes from the injected clock, so time-outs, pauses and ping times are measured on one time
// line.
UATReader::SteadyClock::time_point UATReader::now() const {
    return m_dependencies.clock->steady_now();
}

}  // namespace kivo::decoder
