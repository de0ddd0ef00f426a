// SNTP packets, and the NTP client against a loopback server.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <libcommon/dns_resolve.h>
#include <libcommon/stop_signal.h>
#include <timekeeping/ntp_client.h>
#include <timekeeping/ntp_packet.h>

#include "fake_ntp_server.h"

namespace {

using namespace std::chrono_literals;
using libcommon::NtpError;
using ntp_test::Answer;
using ntp_test::FakeNtpServer;
using ntp_test::Step;
namespace ntp = libcommon::ntp;

constexpr std::int64_t kNow = 1718409600;  // 2024-06-15 00:00:00 UTC

libcommon::NtpClientSettings fast(std::uint16_t port) {
    libcommon::NtpClientSettings s;
    s.port = port;
    s.reply_timeout = 500ms;
    s.pause_after_error = 1ms;
    s.pause_after_sample = 1ms;
    return s;
}

// A client whose clock stands still, so the measured offset is exactly the server's.
class StillClockClient : public libcommon::NTPClient {
public:
    StillClockClient(std::string server, libcommon::NtpClientSettings settings,
                     std::int64_t seconds = kNow)
        : NTPClient(std::move(server), settings), m_seconds(seconds) {}
    void getCurrentTime(timeval& time) const override {
        time.tv_sec = static_cast<time_t>(m_seconds);
        time.tv_usec = 250000;
    }

private:
    std::int64_t m_seconds;
};

std::vector<Answer> good(std::initializer_list<double> offsets) {
    std::vector<Answer> script;
    for (double o : offsets) {
        script.push_back({Step::Good, o});
    }
    return script;
}

TEST(NtpPacket, RequestCarriesHeaderAndTransmitTime) {
    const timeval local{static_cast<time_t>(kNow), 500000};
    const auto stamp = ntp::from_timeval(local);
    EXPECT_EQ(stamp.seconds, static_cast<std::uint32_t>(kNow + 2208988800LL));
    EXPECT_EQ(stamp.fraction, 2147483647U);  // 0.5 * (2^32 - 1), truncated
    const auto request = ntp::make_request(stamp);
    EXPECT_EQ(request[0], 0x1B);
    for (std::size_t i = 1; i < 40; ++i) {
        EXPECT_EQ(request[i], 0) << i;
    }
    EXPECT_EQ(request[40], static_cast<std::uint8_t>(stamp.seconds >> 24));
    EXPECT_EQ(request[47], static_cast<std::uint8_t>(stamp.fraction));
}

TEST(NtpPacket, SecondsBetweenCrossesTheEraRollover) {
    // 1 s before and 1 s after the 2036 rollover of the 32-bit seconds.
    const ntp::Timestamp before{0xFFFFFFFFU, 0};
    const ntp::Timestamp after{1U, 0};
    EXPECT_DOUBLE_EQ(ntp::seconds_between(after, before), 2.0);
    EXPECT_DOUBLE_EQ(ntp::seconds_between(before, after), -2.0);
}

TEST(NtpPacket, ReplyChecksInOrder) {
    const ntp::Timestamp sent{100, 200};
    struct Bytes {
        std::size_t size = 48;
        std::uint8_t header = 0x1C;  // LI 0, version 3, mode 4
        std::uint8_t stratum = 2;
        ntp::Timestamp originate{100, 200};
        ntp::Timestamp transmit{101, 0};
    };
    auto reply_bytes = [](const Bytes& b) {
        std::vector<std::uint8_t> bytes(b.size, 0);
        bytes[0] = b.header;
        if (b.size > 1) {
            bytes[1] = b.stratum;
        }
        if (b.size >= 48) {
            ntp_test::put_u32(&bytes[24], b.originate.seconds);
            ntp_test::put_u32(&bytes[28], b.originate.fraction);
            ntp_test::put_u32(&bytes[40], b.transmit.seconds);
            ntp_test::put_u32(&bytes[44], b.transmit.fraction);
        }
        return bytes;
    };
    using ntp::ReplyCheck;
    struct Case {
        const char* what;
        Bytes bytes;
        ReplyCheck expected;
    } cases[] = {
        {"a 2-byte stratum 0 is short, not a back-off",
         {.size = 2, .stratum = 0},
         ReplyCheck::TooShort},
        {"47 bytes", {.size = 47}, ReplyCheck::TooShort},
        {"stratum 0 for another request",
         {.stratum = 0, .originate = {100, 201}},
         ReplyCheck::NotOurRequest},
        {"good stratum for another request", {.originate = {101, 200}}, ReplyCheck::NotOurRequest},
        {"mode 3 (client) is no reply", {.header = 0x1B}, ReplyCheck::NotAServerReply},
        {"nor a stratum 0 in mode 3", {.header = 0x1B, .stratum = 0}, ReplyCheck::NotAServerReply},
        {"mode 5 (broadcast)", {.header = 0x1D}, ReplyCheck::NotAServerReply},
        {"kiss-o'-death", {.stratum = 0}, ReplyCheck::KissOfDeath},
        {"kiss-o'-death with its leap indicator 3",
         {.header = 0xDC, .stratum = 0},
         ReplyCheck::KissOfDeath},
        {"leap indicator 3", {.header = 0xDC}, ReplyCheck::Unsynchronised},
        {"stratum 16", {.stratum = 16}, ReplyCheck::Unsynchronised},
        {"transmit time 0", {.transmit = {0, 0}}, ReplyCheck::NoTransmitTime},
        {"transmit fraction only", {.transmit = {0, 1}}, ReplyCheck::Accepted},
        {"leap indicators 1 and 2 announce a leap second", {.header = 0x9C}, ReplyCheck::Accepted},
        {"stratum 15", {.stratum = 15}, ReplyCheck::Accepted},
        {"68 bytes with extension", {.size = 68, .stratum = 1}, ReplyCheck::Accepted},
    };
    for (const auto& c : cases) {
        ntp::Reply reply;
        EXPECT_EQ(ntp::check_reply(reply_bytes(c.bytes), sent, reply), c.expected) << c.what;
    }
}

// Measurements against the scripted server: results and how many queries they took.
struct MeasureCase {
    const char* what;
    std::vector<Answer> script;
    bool ok;
    std::int64_t offset_us;  // when ok
    NtpError error;          // when not ok
    int requests;
    std::uint32_t counted;  // NTP queries counted
    // The wait for each reply: far beyond what a busy machine delays a loopback reply by, or
    // shorter where the row's tries wait it out (silent, short or forged answers). A reply later
    // than the wait is taken by the next try, as the still clock gives every request the same
    // time, so those rows end in such tries, whose waits a late answer can still come in.
    std::chrono::milliseconds reply_wait = 10s;
};

// The shorter wait: the client's own default.
constexpr auto kSatOut = 1500ms;

class NtpMeasure : public ::testing::TestWithParam<MeasureCase> {};

TEST_P(NtpMeasure, OverLoopback) {
    const auto& c = GetParam();
    FakeNtpServer server(c.script);
    auto settings = fast(server.port());
    settings.reply_timeout = c.reply_wait;
    StillClockClient client("127.0.0.1", settings);
    const auto result = client.getSystemTimeOffset();
    ASSERT_EQ(result.has_value(), c.ok);
    if (c.ok) {
        EXPECT_NEAR(static_cast<double>(result.value()), static_cast<double>(c.offset_us), 1.0);
    } else {
        EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(server.requests(), c.requests);
    EXPECT_EQ(client.get_ntp_queries_counter(), c.counted);
    EXPECT_EQ(client.get_dns_queries_counter(), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Burst, NtpMeasure,
    ::testing::Values(
        // Three answers within 25 ms end the burst: the plain mean.
        MeasureCase{"tight", good({0.100, 0.110, 0.120}), true, 110000, {}, 3, 3},
        // The spread never drops below 25 ms: six queries, one smallest and one largest dropped.
        MeasureCase{"trimmed", good({0.25, 0.5, 0.75, 1.0, 0.125, 0.375}), true, 468750, {}, 6, 6},
        // Negative offsets trim the same way; the silent last two tries leave four samples.
        MeasureCase{"negative", good({-2.0, -1.0, -1.5, -1.25}), true, -1375000, {}, 6, 4, kSatOut},
        MeasureCase{"two of six",
                    {{Step::Good, 0.1},
                     {Step::Good, 0.1},
                     {Step::Silent},
                     {Step::Silent},
                     {Step::Silent},
                     {Step::Silent}},
                    false,
                    0,
                    NtpError::NOT_ENOUGH_SAMPLES,
                    6,
                    2,
                    kSatOut},
        // A back-off after four samples drops them all.
        MeasureCase{"kiss on the fifth",
                    {{Step::Good, 0.1},
                     {Step::Good, 0.2},
                     {Step::Good, 0.3},
                     {Step::Good, 0.4},
                     {Step::KissOfDeath}},
                    false,
                    0,
                    NtpError::KISS_OF_DEATH,
                    5,
                    4},
        // Short and wrong-originate answers are ignored (not counted); an unsynchronised one is
        // counted; each costs its try. The samples lie too far apart to end the burst early.
        MeasureCase{"short, forged, unsynchronised",
                    {{Step::Good, 0.1},
                     {Step::Stratum16},
                     {Step::Good, 0.2},
                     {Step::Good, 0.3},
                     {Step::Short},
                     {Step::WrongOriginate, 5.0}},
                    true,
                    200000,
                    {},
                    6,
                    4,
                    kSatOut},
        // Replies a client must refuse are counted, as a stratum-16 one is, and cost their try.
        MeasureCase{"not synchronised, not a server, no transmit time",
                    {{Step::LeapAlarm, 5.0},
                     {Step::NotServerMode, 5.0},
                     {Step::ZeroTransmit, 5.0},
                     {Step::Good, 0.2},
                     {Step::Good, 0.2},
                     {Step::Good, 0.2}},
                    true,
                    200000,
                    {},
                    6,
                    6},
        // A back-off from another port, or cut to two bytes, is dropped and the real answer
        // that follows it is taken.
        MeasureCase{
            "spoofed kisses",
            {{Step::SpoofedKissThenGood, 0.3}, {Step::ShortKissThenGood, 0.3}, {Step::Good, 0.3}},
            true,
            300000,
            {},
            3,
            3}),
    [](const auto& info) {
        std::string name = info.param.what;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    });

TEST(NtpClient, ClockFarOffStillGivesTheTrimmedMean) {
    // A board still at 1970 after boot: samples of about 1.7e9 s.
    const double off = static_cast<double>(kNow - 5000);
    FakeNtpServer server(
        good({off + 0.25, off + 0.5, off + 0.75, off + 1.0, off + 0.125, off + 0.375}));
    StillClockClient client("127.0.0.1", fast(server.port()), 5000);
    const auto result = client.getSystemTimeOffset();
    ASSERT_TRUE(result.has_value());
    EXPECT_NEAR(static_cast<double>(result.value()), off * 1e6 + 468750.0, 2.0);
}

TEST(NtpClient, SingleQueryResults) {
    FakeNtpServer server({{Step::Short}, {Step::Stratum16}, {Step::Silent}});
    StillClockClient client("127.0.0.1", fast(server.port()));
    const util::ResolvedAddress loopback{AF_INET, "127.0.0.1"};
    auto r = client.queryTimeServer(loopback);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), NtpError::INVALID_RESPONSE);
    EXPECT_EQ(client.get_ntp_queries_counter(), 0U);
    r = client.queryTimeServer(loopback);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), NtpError::INVALID_RESPONSE);
    EXPECT_EQ(client.get_ntp_queries_counter(), 1U);
    r = client.queryTimeServer(loopback);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), NtpError::NO_RESPONSE);
}

TEST(NtpClient, RequestOnTheWire) {
    FakeNtpServer server(good({0.1, 0.1, 0.1}));
    StillClockClient client("127.0.0.1", fast(server.port()));
    ASSERT_TRUE(client.getSystemTimeOffset().has_value());
    const auto requests = server.received();
    ASSERT_EQ(requests.size(), 3U);
    const auto expected = ntp::make_request(ntp::from_timeval({static_cast<time_t>(kNow), 250000}));
    EXPECT_EQ(requests[0], expected);
}

TEST(NtpClient, NameWithoutAddressIsDnsError) {
    util::set_resolver_for_testing(
        [](const std::string&, int) { return std::vector<util::ResolvedAddress>{}; });
    StillClockClient client("ntp.invalid", fast(123));
    const auto result = client.getSystemTimeOffset();
    util::set_resolver_for_testing({});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), NtpError::DNS_ERROR);
    EXPECT_EQ(client.get_dns_queries_counter(), 1U);
}

TEST(NtpClient, FallsBackToIpv4WhenIpv6GivesNothing) {
    FakeNtpServer server(good({0.1, 0.1, 0.1}));
    // The name has an IPv6 address where nothing answers, and the server's IPv4 address.
    util::set_resolver_for_testing([](const std::string&, int family) {
        return family == AF_INET6 ? std::vector<util::ResolvedAddress>{{AF_INET6, "::1"}}
                                  : std::vector<util::ResolvedAddress>{{AF_INET, "127.0.0.1"}};
    });
    StillClockClient client("ntp.test", fast(server.port()));
    const auto result = client.getSystemTimeOffset();
    util::set_resolver_for_testing({});
    ASSERT_TRUE(result.has_value());
    EXPECT_NEAR(static_cast<double>(result.value()), 100000.0, 1.0);
    EXPECT_EQ(server.requests(), 3);
}

TEST(NtpClient, StopEndsTheBurstAtOnce) {
    kivo::libcommon::StopSignal stop;
    FakeNtpServer server({});  // never answers
    auto settings = fast(server.port());
    settings.reply_timeout = 60s;
    settings.stop = &stop;
    StillClockClient client("127.0.0.1", settings);
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.request();
    });
    const auto start = std::chrono::steady_clock::now();
    const auto result = client.getSystemTimeOffset();
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "half the reply wait";
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), NtpError::NO_RESPONSE);
}

}  // namespace
