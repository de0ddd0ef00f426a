// What a processing pass writes to BaseStation clients leaves with the pass: before the thread
// waits on an idle ring, and after the purge; what a receiver read gives raw clients leaves
// with the read. Nothing waits for frames that may never come.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sbs1tcp/output/local_output.h>
#include <sbs1tcp/processing/frame_processor.h>
#include <sbs1tcp/reader/reader_thread.h>
#include <sbs1tcp/servers/local_servers.h>

#include "support/local_server_support.h"
#include "support/processing_test_support.h"
#include "support/time_zone.h"

namespace {

using namespace processing_test;
using namespace std::chrono_literals;
using kivo::decoder::FrameProcessor;
using kivo::decoder::ReceivedMessage;
using local_server_test::eventually;
using local_server_test::TestServer;

constexpr std::uint32_t kAltitude13 = 0x1690;  // 35000 ft

// The bytes the client has received so far.
std::string take(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

TEST(ProcessingOutput, LinesLeaveBeforeTheIdleWaitAndRemovalsAfterThePurge) {
    const time_zone::TimeZone utc("UTC");
    clear_table();
    kivo::decoder::sListenParams& record = kivo::decoder::g_basestation_server_params;
    record.port = 0;
    TestServer server("bs", kivo::decoder::LocalServer::Kind::socket_server, {}, &record);
    const net_test::Fd client = server.join();

    Harness h;
    kivo::decoder::MessageRing ring(true);
    h.dependencies.ring = &ring;
    h.basestation = nullptr;  // the real BaseStation output
    h.start_mlat = false;
    h.options.min_msg_limit = 0;
    h.clock.second_length = 10s;  // the ring wait outlasts the test unless it is stopped
    std::uint32_t seconds = kStart;
    // The first all-call reply makes the address known, the second its record; the first
    // altitude reply announces it.
    for (const unsigned df : {11u, 11u, 4u, 4u}) {
        const ReceivedMessage frame{short_frame(df, 0x4840D6, kAltitude13, seconds)};
        ring.push(&frame);
        ++seconds;
    }
    FrameProcessor processor(h.wired(), h.options);
    kivo::libcommon::StopSignal stop;
    std::atomic<bool> pass_ended{false};
    std::thread pass([&] {
        processor.run_pass(stop);
        pass_ended = true;
    });

    const std::string lines =
        "AIR,,333,1,4840D6,101,2023/11/14,22:13:22.000,2023/11/14,22:13:22.000\r\n";
    std::string got;
    EXPECT_TRUE(eventually([&] {
        got += take(client.get());
        return got.size() >= lines.size();
    })) << got;
    EXPECT_EQ(got, lines);
    EXPECT_FALSE(pass_ended.load()) << "the lines came only when the pass ended";
    stop.request();
    pass.join();

    // The purge removes the record: its removal lines leave with the turn, not with a pass.
    h.steady += 300s;  // 30 of the test's seconds
    h.program = kStart + 60;
    processor.begin_turn();
    const std::string last = "2023/11/14,22:13:23.000,2023/11/14,22:13:23.000";
    const std::string removal =
        "STA,,333,1,4840D6,101," + last + ",SL\r\n" + "STA,,333,1,4840D6,101," + last + ",RM\r\n";
    got.clear();
    EXPECT_TRUE(eventually([&] {
        got += take(client.get());
        return got.size() >= removal.size();
    })) << got;
    EXPECT_EQ(got, removal);
    clear_table();
}

// A receiver that sends its frames at once and then holds the connection, sending nothing.
class QuietAfterFramesReceiver {
public:
    explicit QuietAfterFramesReceiver(std::vector<std::uint8_t> frames)
        : m_frames(std::move(frames)),
          m_listener(net_test::tcp_listener()),
          m_thread([this] { serve(); }) {}
    ~QuietAfterFramesReceiver() {
        m_close = true;
        m_thread.join();
    }
    std::uint16_t port() const { return net_test::local_port(m_listener.get()); }

private:
    void serve() {
        const net_test::Fd client = net_test::accept_within(m_listener.get(), 5000);
        if (client.get() >= 0) {
            net_test::write_all(client.get(), m_frames);
        }
        while (!m_close) {
            std::this_thread::sleep_for(10ms);
        }
    }

    std::vector<std::uint8_t> m_frames;
    net_test::Fd m_listener;
    std::atomic<bool> m_close{false};
    std::thread m_thread;
};

TEST(ReaderOutput, RawClientsGetTheFramesOfAReadWhileTheReceiverIsQuiet) {
    // A long and a short Beast frame, each with its timestamp and signal level.
    const std::vector<std::uint8_t> frames = {
        0x1A, '3',  0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x90, 0x8D, 0x48, 0x40,
        0xD6, 0x20, 0x2C, 0xC3, 0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98,  // DF17
        0x1A, '2',  0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x80, 0x5D, 0x48, 0x40,
        0xD6, 0xF8, 0x74, 0x0F,  // DF11
    };
    kivo::decoder::sListenParams& record = kivo::decoder::g_raw_server_params;
    record.port = 0;
    TestServer server("raw", kivo::decoder::LocalServer::Kind::socket_server, {}, &record);
    const net_test::Fd client = server.join();
    QuietAfterFramesReceiver receiver(frames);
    kivo::decoder::SetReceiverForTest(kivo::decoder::ReceiverType::BeastAvr,
                                      "tcp://127.0.0.1:" + std::to_string(receiver.port()));
    kivo::decoder::SetStartRawServerForTest(true);

    kivo::decoder::MessageRing ring(true);
    kivo::decoder::ReaderDependencies seams;
    seams.ring = &ring;
    kivo::libcommon::StopSignal outer;
    std::string got;
    {
        kivo::decoder::ReaderThread reader(outer, seams);
        reader.start({});
        EXPECT_TRUE(eventually([&] {
            got += take(client.get());
            return got.size() >= frames.size();
        })) << "the frames waited for more input";
        reader.stop();
    }
    kivo::decoder::SetStartRawServerForTest(false);
    kivo::decoder::SetReceiverForTest(kivo::decoder::ReceiverType::None);
    EXPECT_EQ(got, std::string(frames.begin(), frames.end()));
}

}  // namespace
