// The local outputs gather what a pass (or a receiver read) makes and hand it on in one call:
// each client gets the same bytes in the same order, in one send per batch; a client that does
// not read is still dropped by its backlog limit; decoded text goes out in writes of whole
// lines small enough to reach a pipe in one piece.
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sbs1tcp/output/basestation_output.h>
#include <sbs1tcp/output/decoded_text_output.h>
#include <sbs1tcp/servers/local_servers.h>
#include <sbs1tcp/settings/receiver_globals.h>

#include <test_support/capture_stdout.h>
#include "support/local_server_support.h"
#include "support/time_zone.h"

namespace {

using namespace local_server_test;
using kivo::decoder::BaseStationOutput;
using kivo::decoder::LocalServer;
using kivo::decoder::sListenParams;
using kivo::libdecode::sAircraft;
using testing::HasSubstr;
namespace bit = kivo::libdecode::aircraft_bit;

constexpr std::int32_t kSeconds = 1700000000;  // 2023-11-14 22:13:20 UTC
constexpr const char* kUtc = "2023/11/14,22:13:20.678,2023/11/14,22:13:20.678";

[[gnu::format(printf, 1, 2)]] std::string line(const char* format, ...) {
    std::array<char, 512> text{};
    va_list args;
    va_start(args, format);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    return text.data();
}

// A record whose frame updated its altitude: an AIR line when new, then a MSG,5 line.
sAircraft climbing(std::uint32_t address) {
    sAircraft a;
    a.address = address;
    a.last_message_time = {kSeconds, 678'000};
    a.altitude = 35000;
    return a;
}

void altitude_frame(sAircraft& a) {
    a.updated = bit::mask(bit::altitude);
    a.valid |= a.updated;
}

std::string msg5(unsigned id, std::uint32_t address) {
    return line("MSG,5,333,%u,%06X,%u,%s,,35000,,,,,,,0,,0,0\r\n", id, address, id + 100, kUtc);
}
std::string air(unsigned id, std::uint32_t address) {
    return line("AIR,,333,%u,%06X,%u,%s\r\n", id, address, id + 100, kUtc);
}

class BatchedBaseStation : public testing::Test {
protected:
    time_zone::TimeZone m_utc{"UTC"};
    sListenParams m_record{"bs", 0};
};

TEST_F(BatchedBaseStation, APassIsOneSendPerClientWithTheLinesInOrder) {
    TestServer server("bs", LocalServer::Kind::socket_server, {}, &m_record);
    const net_test::Fd first = server.join();
    const net_test::Fd second = server.join();
    BaseStationOutput output(m_record);
    std::vector<sAircraft> pass = {climbing(0xABCDEF), climbing(0x000001)};
    for (int frame = 0; frame < 2; ++frame) {
        for (sAircraft& a : pass) {
            altitude_frame(a);
            output.send(a, 17);
        }
    }
    EXPECT_EQ(m_record.send_calls.load(), 0u) << "sent before the pass ended";
    output.flush();
    EXPECT_EQ(m_record.send_calls.load(), 2u) << "one send per client";
    output.flush();
    EXPECT_EQ(m_record.send_calls.load(), 2u) << "nothing is left to send";

    const std::string expected = air(1, 0xABCDEF) + msg5(1, 0xABCDEF) + air(2, 0x000001) +
                                 msg5(2, 0x000001) + msg5(1, 0xABCDEF) + msg5(2, 0x000001);
    EXPECT_EQ(receive(first.get(), expected.size()), expected);
    EXPECT_EQ(receive(second.get(), expected.size()), expected);
}

// A pass that makes very many lines sends them as it goes, so the lines it holds stay bounded,
// and the client still gets every byte in order.
TEST_F(BatchedBaseStation, AVeryBigPassSendsEarlyAndKeepsTheOrder) {
    m_record.backlog_limit = 16 << 20;
    TestServer server("bs", LocalServer::Kind::socket_server, {}, &m_record);
    const net_test::Fd client = server.join();
    BaseStationOutput output(m_record);
    std::vector<sAircraft> pass;
    std::string expected;
    for (std::uint32_t i = 0; i < 1000; ++i) {  // about 170 KB of lines in all
        pass.push_back(climbing(0x100000 + i));
        expected += air(i + 1, 0x100000 + i) + msg5(i + 1, 0x100000 + i);
    }
    std::string got;
    std::thread reader([&] { got = receive(client.get(), expected.size()); });
    for (sAircraft& a : pass) {
        altitude_frame(a);
        output.send(a, 17);
    }
    const auto before_flush = m_record.send_calls.load();
    output.flush();
    reader.join();
    EXPECT_GE(before_flush, (expected.size() - 32 * 1024) / (32 * 1024))
        << "at most 32 KiB is held back";
    EXPECT_LE(before_flush, 100u) << "in batches, not line by line";
    EXPECT_TRUE(got == expected) << "lost or reordered bytes";
}

// The backlog limit holds for batches as it did for lines: the client that stops reading is
// dropped with its log line, the one that reads gets every byte.
TEST_F(BatchedBaseStation, ClientThatDoesNotReadIsDroppedByItsBacklogLimit) {
    StdoutCapture capture;
    m_record.backlog_limit = 32 * 1024;
    TestServer server("bs", LocalServer::Kind::socket_server, {}, &m_record);
    const net_test::Fd stalled = server.join(4096);
    const net_test::Fd reading = server.join();
    const std::string stalled_peer = m_record.peers[0];

    BaseStationOutput output(m_record);
    std::vector<sAircraft> pass;
    for (std::uint32_t i = 0; i < 20; ++i) {
        pass.push_back(climbing(0x200000 + i));
    }
    // The reading client takes each pass before the next goes out, so it is never behind
    // however late a busy machine lets it read: only the client that does not read can fill its
    // backlog.
    std::string sent;
    std::string got;
    for (int passes = 0; passes < 5000 && server.clients() == 2; ++passes) {
        for (sAircraft& a : pass) {
            const bool is_new = a.basestation_valid == 0;
            altitude_frame(a);
            output.send(a, 17);
            sent += (is_new ? air(a.basestation_id, a.address) : "") +
                    msg5(a.basestation_id, a.address);
        }
        output.flush();
        got += receive(reading.get(), sent.size() - got.size(), 30s);
        ASSERT_EQ(got.size(), sent.size()) << "the reading client lacks some of pass " << passes;
    }
    EXPECT_EQ(server.clients(), 1);
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes in order";
    EXPECT_THAT(capture.until("dropped"),
                HasSubstr("[bs][w]Client " + stalled_peer +
                          " dropped: it does not read fast enough, 1 left"));
}

TEST(BatchedRaw, TheFramesOfAReadAreOneSendPerClient) {
    sListenParams& record = kivo::decoder::g_raw_server_params;
    record.port = 0;
    TestServer server("raw", LocalServer::Kind::socket_server, {}, &record);
    const net_test::Fd first = server.join();
    const net_test::Fd second = server.join();
    const std::vector<std::string> frames = {
        "\x1a\x33\x00\x00\x00\x00\x10\x00\x90\x8d\x48\x40\xd6\x20\x2c\xc3\x71\xc3\x2c\xe0\x57"
        "\x60\x98",
        std::string("\x1a\x32\x00\x00\x1a\x1a\x20\x00\x80\x5d\x48\x40\xd6\xf8\x74\x0f", 16),
        "*5D4840D6F8740F;\n",
    };
    const auto calls_before = record.send_calls.load();
    std::string expected;
    for (const std::string& frame : frames) {
        kivo::decoder::network_send_raw_data(frame.data(), static_cast<unsigned>(frame.size()));
        expected += frame;
    }
    EXPECT_EQ(record.send_calls.load(), calls_before) << "sent before the read ended";
    kivo::decoder::network_flush_raw_data();
    kivo::decoder::network_flush_raw_data();
    EXPECT_EQ(record.send_calls.load(), calls_before + 2) << "one send per client";
    EXPECT_EQ(receive(first.get(), expected.size()), expected);
    EXPECT_EQ(receive(second.get(), expected.size()), expected);
}

// A stream whose every write is noted, as standard output's writes to the output filter's pipe.
class NotedWrites {
public:
    NotedWrites() {
        m_stream = ::fopencookie(this, "w", {nullptr, &NotedWrites::write, nullptr, nullptr});
        std::setvbuf(m_stream, nullptr, _IONBF, 0);
    }
    ~NotedWrites() { std::fclose(m_stream); }
    NotedWrites(const NotedWrites&) = delete;
    NotedWrites& operator=(const NotedWrites&) = delete;

    std::FILE* stream() const { return m_stream; }
    const std::vector<std::string>& writes() const { return m_writes; }

private:
    static ssize_t write(void* cookie, const char* bytes, std::size_t size) {
        static_cast<NotedWrites*>(cookie)->m_writes.emplace_back(bytes, size);
        return static_cast<ssize_t>(size);
    }

    std::FILE* m_stream = nullptr;
    std::vector<std::string> m_writes;
};

TEST(BatchedText, APassIsOneWriteOfWholeLinesAtMostAPipeBufferEach) {
    sAircraft a = climbing(0x4840D6);
    altitude_frame(a);
    kivo::libdecode::ModeSMessage frame{};
    frame.frame[0] = 17 << 3;
    const std::string one_line = kivo::decoder::decoded_text_line(a, frame, "2023-11-14", false);
    ASSERT_FALSE(one_line.empty());
    struct Case {
        int lines;
        std::size_t writes_at_least;
        std::size_t writes_at_most;
    };
    for (const Case& c : {Case{1, 1, 1}, Case{5, 1, 1}, Case{200, 2, 200}}) {
        NotedWrites out;
        int failures = 0;
        kivo::decoder::DecodedTextOutput output(out.stream(), [&] { ++failures; });
        std::string expected;
        for (int i = 0; i < c.lines; ++i) {
            output.send(a, frame, "2023-11-14", false);
            expected += one_line;
        }
        output.flush();
        output.flush();
        std::string got;
        for (const std::string& piece : out.writes()) {
            EXPECT_LE(piece.size(), 4096u) << c.lines;
            EXPECT_EQ(piece.back(), '\n') << c.lines << ": a line cut between writes";
            got += piece;
        }
        EXPECT_GE(out.writes().size(), c.writes_at_least) << c.lines;
        EXPECT_LE(out.writes().size(), c.writes_at_most) << c.lines;
        EXPECT_EQ(got, expected) << c.lines;
        EXPECT_EQ(failures, 0);
    }
}

}  // namespace
