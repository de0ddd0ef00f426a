// A busy host loses no frame: a Beast receiver on loopback sends at 22,000 frames/s while the
// processing thread is held off for 250 ms, or delivers a 2 s backlog (44,000 frames) in one
// write; the reader waits for room in the ring, the rest waits in the socket, and every frame
// reaches the BaseStation output.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sbs1tcp/reader/reader_thread.h>
#include <sbs1tcp/settings/receiver_globals.h>

#include <test_support/eventually.h>
#include <test_support/net_test_peers.h>
#include "support/processing_test_support.h"
#include "support/receiver_test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace processing_test;
using SteadyClock = std::chrono::steady_clock;

constexpr unsigned kRate = 22000;  // frames per second
constexpr unsigned kAddresses = 100;

// Two DF11 replies per address confirm it; every DF5 reply after them gives one BaseStation
// line, so the lines of kind 5 count the replies that got through.
struct Stream {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> frame_ends;
    unsigned replies = 0;

    explicit Stream(unsigned frames) {
        for (unsigned i = 0; i < frames; ++i) {
            const std::uint32_t address = 0x400000 + i % kAddresses;
            const bool confirming = i < 2 * kAddresses;
            const ModeSMessage message = short_frame(confirming ? 11 : 5, address, i & 0x1FFF);
            const auto frame =
                receiver_test::beast_frame('2', std::uint64_t{i} * 12'000'000 / kRate, 0x80,
                                           receiver_test::Bytes(message.frame, message.frame + 7));
            bytes.insert(bytes.end(), frame.begin(), frame.end());
            frame_ends.push_back(bytes.size());
            replies += confirming ? 0 : 1;
        }
    }
};

// Serves the stream to one client, paced at kRate or in one write, then holds the connection.
class BeastPeer {
public:
    BeastPeer(const Stream& stream, bool paced)
        : m_stream(stream),
          m_paced(paced),
          m_listener(net_test::tcp_listener()),
          m_thread([this] { serve(); }) {}
    ~BeastPeer() {
        m_close = true;
        m_thread.join();
    }
    std::uint16_t port() const { return net_test::local_port(m_listener.get()); }
    std::size_t frames_sent() const { return m_sent; }

private:
    void serve() {
        const net_test::Fd client = net_test::accept_within(m_listener.get(), 10000);
        if (client.get() < 0) {
            return;
        }
        const auto& ends = m_stream.frame_ends;
        if (!m_paced) {
            net_test::write_all(client.get(), m_stream.bytes);
            m_sent = ends.size();
        }
        // A millisecond's worth of frames at a time.
        constexpr std::size_t kPerTick = kRate / 1000;
        const auto start = SteadyClock::now();
        for (std::size_t done = m_sent, tick = 0; done < ends.size() && !m_close; ++tick) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(tick));
            const std::size_t upto = std::min(done + kPerTick, ends.size());
            const std::size_t from = done == 0 ? 0 : ends[done - 1];
            net_test::write_all(client.get(),
                                {m_stream.bytes.begin() + static_cast<long>(from),
                                 m_stream.bytes.begin() + static_cast<long>(ends[upto - 1])});
            done = upto;
            m_sent = done;
        }
        while (!m_close) {
            std::this_thread::sleep_for(10ms);
        }
    }

    const Stream& m_stream;
    const bool m_paced;
    net_test::Fd m_listener;
    std::atomic<std::size_t> m_sent{0};
    std::atomic<bool> m_close{false};
    std::thread m_thread;
};

TEST(BusyHost, NoFrameIsLost) {
    const struct {
        const char* what;
        unsigned frames;
        bool paced;
        unsigned hold_at_line;  // the processing thread is held at this line
    } cases[] = {
        {"processing held off for 250 ms at 22,000 frames/s", 22000, true, 2000},
        // Held as well, so the backlog fills the ring and the reader has to wait for room.
        {"a 2 s backlog in one write", 44000, false, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear_table();
        const Stream stream(c.frames);
        BeastPeer peer(stream, c.paced);
        kivo::decoder::SetReceiverForTest(kivo::decoder::ReceiverType::BeastAvr,
                                          "tcp://127.0.0.1:" + std::to_string(peer.port()));

        auto ring = std::make_unique<kivo::decoder::MessageRing>(true);
        Harness h;
        h.dependencies.ring = ring.get();
        h.start_mlat = false;
        h.feed_ready = false;
        std::atomic<unsigned> lines{0};
        unsigned most_held = 0;
        // Runs on the processing thread: holding it there keeps the thread from the ring for
        // 250 ms, and at least until the receiver has sent 250 ms of frames or the ring is full
        // (within a read's frames: 8,000 of 8,192).
        h.basestation = [&](sAircraft&, unsigned char kind) {
            if (kind != 5) {
                return;
            }
            most_held = std::max(most_held, ring->count());
            if (++lines == c.hold_at_line) {
                const auto held_at = SteadyClock::now();
                const std::size_t sent_at = peer.frames_sent();
                test_support::eventually(
                    [&] {
                        return SteadyClock::now() - held_at >= 250ms &&
                               (peer.frames_sent() >= sent_at + kRate / 4 || ring->count() >= 8000);
                    },
                    20s);
                most_held = std::max(most_held, ring->count());
            }
        };

        testing::internal::CaptureStdout();
        kivo::libcommon::StopSignal outer;
        {
            kivo::decoder::MasterProcessor processing(nullptr, h.wired(), h.options);
            processing.start_thread({}, nullptr);
            kivo::decoder::ReaderDependencies reader_seams;
            reader_seams.ring = ring.get();
            kivo::decoder::ReaderThread reader(outer, reader_seams);
            reader.start({});
            test_support::eventually([&] { return lines == stream.replies; }, 120s);
            reader.stop();
            processing.stop_thread();
        }
        testing::internal::GetCapturedStdout();
        kivo::decoder::SetReceiverForTest(kivo::decoder::ReceiverType::None);

        if (!c.paced) {
            EXPECT_GE(most_held, 8000u) << "the reader waited for room";
        }
        EXPECT_EQ(peer.frames_sent(), c.frames);
        EXPECT_EQ(ring->overwritten(), 0u);
        EXPECT_EQ(lines, stream.replies) << "every reply a BaseStation line";
        clear_table();
    }
}

}  // namespace
