// An MLAT server that stops reading, beside a BaseStation client, with frames flowing through
// the processing thread: MLAT loses its batches and then its link, and registers again once a
// server reads; the BaseStation lines keep their pace and the ring loses no frame.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <libcommon/monitor.h>
#include <sbs1tcp/mlat/mlat_client.h>
#include <sbs1tcp/output/local_output.h>
#include <sbs1tcp/processing/processing_thread.h>
#include <sbs1tcp/reader/reader_globals.h>
#include <sbs1tcp/servers/local_servers.h>
#include <test_support/capture_stdout.h>
#include <test_support/eventually.h>
#include <test_support/net_test_peers.h>
#include <test_support/occurrences.h>

#include "support/local_server_support.h"
#include "support/mlat_station.h"
#include "support/processing_test_support.h"

namespace {

using namespace mlat_test;
using namespace processing_test;
using test_support::eventually;
using test_support::occurrences;
using Steady = std::chrono::steady_clock;

// The station's send buffer and the server's receive buffer: a link short of memory.
constexpr int kSmallBuffer = 4096;
constexpr auto kFrameInterval = std::chrono::microseconds(1000);
constexpr std::uint32_t kAircraft = 100;
constexpr std::uint32_t kFirstAddress = 0x400000;
// A second of the MLAT thread: pings every 2 s, each waiting 2 s for its answer.
constexpr auto kMlatSecond = 100ms;

// The BaseStation client: reads every line and notes the longest time without one, from the
// first line on.
class LineReader {
public:
    explicit LineReader(net_test::Fd fd) : m_fd(std::move(fd)), m_thread([this] { run(); }) {}
    ~LineReader() {
        m_stop = true;
        m_thread.join();
    }
    Steady::duration longest_gap() const {
        const std::lock_guard lock(m_mutex);
        return m_longest;
    }
    bool started() const { return m_lines.load() > 0; }

private:
    void run() {
        char buffer[65536];
        while (!m_stop) {
            if (!net_test::readable(m_fd.get(), 50)) {
                continue;
            }
            const ssize_t n = ::recv(m_fd.get(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            const auto now = Steady::now();
            const std::lock_guard lock(m_mutex);
            if (m_lines > 0) {
                m_longest = std::max(m_longest, now - m_last);
            }
            m_last = now;
            m_lines += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
        }
    }

    net_test::Fd m_fd;
    mutable std::mutex m_mutex;
    Steady::time_point m_last{};
    Steady::duration m_longest{};
    std::atomic<std::size_t> m_lines{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Altitude replies of kAircraft aircraft at a steady pace, each changing its aircraft's
// altitude, so every one makes a BaseStation line and is an MLAT frame; first the all-call
// replies that make the addresses known.
class FrameSource {
public:
    explicit FrameSource(MessageRing& ring) : m_ring(ring), m_thread([this] { run(); }) {}
    ~FrameSource() { stop(); }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    void push(kivo::libdecode::ModeSMessage frame, std::uint32_t second) {
        frame.timestamp_kind = 11;
        frame.seconds_of_day = second;
        const ReceivedMessage message{frame};
        m_ring.push(&message);
    }

    void run() {
        const auto start = Steady::now();
        for (std::uint32_t a = 0; a < 2 * kAircraft; ++a) {
            push(short_frame(11, kFirstAddress + a % kAircraft), 43200);
        }
        auto next = start;
        for (std::uint32_t n = 0; !m_stop; ++n) {
            const auto second = static_cast<std::uint32_t>(
                43200 + std::chrono::duration_cast<std::chrono::seconds>(next - start).count());
            const std::uint32_t altitude = 0x1690 + (n / kAircraft) % 2;
            push(short_frame(4, kFirstAddress + n % kAircraft, altitude), second);
            next += kFrameInterval;
            std::this_thread::sleep_until(next);
        }
    }

    MessageRing& m_ring;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct Outcome {
    Steady::duration longest_gap{};
    unsigned overwritten = 0;
    std::uint64_t batches_lost = 0;
    std::string log;
};

// Frames flow for the whole run; the MLAT server reads and answers (stall false), or stops
// reading once it has registered the station and reads again on its next link.
Outcome run(bool stall) {
    clear_table();
    kivo::decoder::sListenParams& record = kivo::decoder::g_basestation_server_params;
    record.port = 0;
    local_server_test::TestServer basestation("bs", kivo::decoder::LocalServer::Kind::socket_server,
                                              {}, &record);
    LineReader lines(basestation.join());
    const auto listener = net_test::tcp_listener();
    ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &kSmallBuffer, sizeof kSmallBuffer);

    Outcome result;
    StdoutCapture out;
    {
        Station station(net_test::local_port(listener.get()), "tcp", {}, kSmallBuffer, kMlatSecond);
        MlatClient& client = station.client();
        TcpSide first(net_test::accept_within(listener.get()));
        EXPECT_TRUE(first.register_station(0));
        EXPECT_TRUE(eventually([] { return g_mlat_ready.load(); }));
        const std::uint64_t lost_before = client.queue().lost_total();

        const auto ring = std::make_unique<MessageRing>(true);
        Harness h;
        h.dependencies.ring = ring.get();
        h.clock.steady_source = nullptr;  // real steady time, as the aircraft table's
        h.basestation = nullptr;          // the real BaseStation output
        h.options.min_msg_limit = 0;
        // The station's client is MLAT's output, as in the program.
        kivo::decoder::ProcessingDependencies dependencies = h.wired();
        dependencies.outputs.mlat = &client;
        kivo::decoder::MasterProcessor processing(nullptr, dependencies, h.options);
        processing.start_thread({}, nullptr);
        {
            FrameSource source(*ring);
            EXPECT_TRUE(eventually([&] { return lines.started(); }));
            if (!stall) {
                EXPECT_TRUE(first.serve(20, 30s)) << "batches reach a reading server";
            } else {
                // Unanswered pings end the link; the next server reads.
                EXPECT_TRUE(eventually(
                    [] {
                        return Monitor::instance().impl.get("mlat_problem") == "connection-broken";
                    },
                    60s));
                TcpSide second(net_test::accept_within(listener.get(), 30000));
                EXPECT_TRUE(second.register_station(0));
                EXPECT_TRUE(eventually([] { return g_mlat_ready.load(); }));
                EXPECT_TRUE(second.serve(1, 30s)) << "batches flow again";
            }
            source.stop();
        }
        EXPECT_TRUE(eventually([&] { return ring->count() == 0; }, 30s));
        processing.stop_thread();
        result.overwritten = ring->overwritten();
        result.batches_lost = client.queue().lost_total() - lost_before;
    }
    result.longest_gap = lines.longest_gap();
    result.log = out.text();
    clear_table();
    return result;
}

TEST(MlatSlowLink, AServerThatStopsReadingCostsMlatItsBatchesAndNothingElse) {
    const Outcome control = run(false);
    EXPECT_EQ(control.overwritten, 0u);
    const Outcome stalled = run(true);
    EXPECT_LE(stalled.longest_gap, control.longest_gap + 1s)
        << "BaseStation lines stopped for "
        << std::chrono::duration_cast<std::chrono::milliseconds>(stalled.longest_gap).count()
        << " ms, the control's longest gap was "
        << std::chrono::duration_cast<std::chrono::milliseconds>(control.longest_gap).count()
        << " ms";
    EXPECT_EQ(stalled.overwritten, 0u) << "frames overwritten in the ring";
    EXPECT_GT(stalled.batches_lost, 0u);
    EXPECT_NE(stalled.log.find("frame batches dropped"), std::string::npos);
    const std::string end = "[mlat][i]Terminating connection";
    const auto terminated = stalled.log.find(end);
    ASSERT_NE(terminated, std::string::npos);
    EXPECT_EQ(occurrences(stalled.log.substr(0, terminated), "Could not ping MLAT server"), 2u);
    EXPECT_NE(stalled.log.find("number of errors=2\n" + end), std::string::npos);
    EXPECT_EQ(occurrences(stalled.log, "Registering MLAT station: SUCCESS"), 2u);
}

}  // namespace
