// The MLAT client against a loopback server (registration, server switches, pings, back-off),
// and as the processing thread's output.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <libcommon/cjson.h>
#include <libcommon/monitor.h>
#include <sbs1tcp/mlat/mlat_client.h>
#include <sbs1tcp/mlat/mlat_thread.h>
#include <sbs1tcp/settings/receiver_globals.h>
#include <test_support/capture_stdout.h>
#include <test_support/eventually.h>
#include <test_support/frame_from_hex.h>
#include <test_support/net_test_peers.h>
#include <test_support/option_store.h>
#include <test_support/watchdog.h>

#include "support/clock_test_fakes.h"
#include "support/mlat_station.h"

namespace {

using namespace kivo::decoder;
using namespace std::chrono_literals;
using net_test::Wire;

using namespace mlat_test;

std::optional<std::string> status(const char* key) {
    return Monitor::instance().impl.get(key);
}

using test_support::eventually;

kivo::libdecode::ModeSMessage long_frame() {
    kivo::libdecode::ModeSMessage m{};
    const auto bytes = kivo::libdecode::testing::bytes_from_hex("8D4840D6202CC371C32CE0576098");
    std::memcpy(m.frame, bytes.data(), bytes.size());
    m.seconds_of_day = 43200;
    m.timestamp_kind = 11;  // a Beast counter
    return m;
}

// An aircraft first heard now: its frames go out without the server's approval.
kivo::libdecode::sAircraft young_aircraft() {
    kivo::libdecode::sAircraft young;
    young.address = 0x4840D6;
    young.valid = kivo::libdecode::aircraft_bit::mask(kivo::libdecode::aircraft_bit::altitude);
    young.first_seen =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    return young;
}

std::vector<std::uint8_t> wire_bytes(const sPacket& packet) {
    std::vector<std::uint8_t> bytes(packet.header.begin(), packet.header.end());
    bytes.insert(bytes.end(), packet.body().begin(), packet.body().end());
    return bytes;
}

TEST(MlatClient, RegistersExchangesListsStreamsFramesAndPings) {
    const auto listener = net_test::tcp_listener();
    StdoutCapture out;
    Station station(net_test::local_port(listener.get()), "tcp", {"--mlat-ts-ac=1ABCDEF"});
    TcpSide server(net_test::accept_within(listener.get()));
    const auto registration = server.register_station(3);
    ASSERT_TRUE(registration);
    ASSERT_EQ(registration->payload.size(), 72u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&registration->payload[16])), "Tester");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&registration->payload[48])),
              "02:11:22:33:44:55");
    EXPECT_EQ(registration->payload[68], 1) << "without GPS: a volunteer";
    ASSERT_TRUE(eventually([] { return g_mlat_ready.load(); }));
    EXPECT_EQ(status("mlat-ok"), "YES");
    EXPECT_EQ(g_mlat_preferred_timesync.load(), 0xABCDEFu) << "cut to 24 bits";

    // The list the station sends names the aircraft; the server approves another one.
    const auto list = server.next(64);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->session, kSession);
    server.send(Wire{.type = 64, .payload = net_test::le32(0x3C6586)});
    EXPECT_TRUE(eventually([] {
        const auto entry = g_approved_acc_map.find(0x3C6586);
        return entry && entry->approved_until > 0;
    }));

    // Volunteers request time references; the server's answer outside the list's window.
    const auto request = server.next(74);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->id, 0);
    server.send(Wire{.type = 72, .payload = net_test::le32(-3)});
    server.send(Wire{.type = 74,
                     .id = 3,
                     .payload = net_test::concat(net_test::le32(1), net_test::le32(0x4840D6))});

    // Frames of a new aircraft go out in a batch that fills up.
    const kivo::libdecode::sAircraft young = young_aircraft();
    for (int i = 0; i < 64; ++i) {
        station.client().push_message(young, long_frame(),
                                      {.program = 1'700'000'000, .table = 1'700'000'000});
    }
    const auto batch = server.next(71);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->session, kSession);
    EXPECT_EQ(batch->payload.size(), 1288u);
    // Counted once written, which the server may see first.
    EXPECT_TRUE(eventually([] { return g_mlat_data_sent.load() == 16u + 1300u; }))
        << "the time-reference request and the batch: " << g_mlat_data_sent.load();

    const auto ping = server.next(PT_NOOP_STAT);
    ASSERT_TRUE(ping);
    server.send(
        Wire{.type = PT_STATS, .payload = net_test::concat(net_test::le32(7), net_test::le32(9))});
    const std::string log = out.until("[mlat][i]Stats 7/9");
    EXPECT_NE(log.find("SUCCESS [TSync:true,ADSB-VF:true]"), std::string::npos);
    EXPECT_NE(log.find("Received MLAT timestamp error: -3 seconds!"), std::string::npos);
    EXPECT_NE(log.find("Received ADS-B time references AC:\n[mlat][i] 4840D6"), std::string::npos);
    EXPECT_NE(log.find("[mlat][i]Stats 7/9"), std::string::npos);
}

// The processing thread hands every frame to the client: until the station is registered
// nothing is gathered, then the frames go into the batch as push_message puts them.
TEST(MlatClient, TakesFramesOnceRegisteredAsPushMessageDoes) {
    struct Row {
        const char* what;
        bool ready;
        std::size_t batches;
    };
    const Row rows[] = {
        {"not registered: nothing gathered", false, 0},
        {"registered: 64 long frames fill a batch", true, 1},
    };
    for (const auto& row : rows) {
        ResetMlatClientForTest();
        const bool without = SetMlatWithoutGpsForTest(true);
        g_mlat_ready = row.ready;
        MlatClient taking;
        MlatClient pushed;
        taking.queue().open();
        pushed.queue().open();
        kivo::libdecode::sAircraft young = young_aircraft();
        const kivo::libdecode::ModeSMessage frame = long_frame();
        constexpr std::int64_t kLoopTime = 1'700'000'000;
        constexpr std::int64_t kTableTime = kLoopTime - 3600;
        for (int i = 0; i < 64; ++i) {
            taking.take({young, frame, frame.get_df(), kLoopTime, kTableTime});
            pushed.push_message(young, frame, {.program = kLoopTime, .table = kTableTime});
        }
        taking.end_pass();
        pushed.end_pass();
        EXPECT_EQ(taking.queue().size(), row.batches) << row.what;
        sPacket taken;
        sPacket control;
        while (pushed.queue().pop(control)) {
            ASSERT_TRUE(taking.queue().pop(taken)) << row.what;
            EXPECT_EQ(wire_bytes(taken), wire_bytes(control)) << row.what;
        }
        SetMlatWithoutGpsForTest(without);
        ResetMlatClientForTest();
    }
}

// The processing thread's two times each reach their place in the frame choice: the approval
// test takes the loop time, the recent position the table's time, an hour apart here.
TEST(MlatClient, TakeJudgesThePositionOnTheTablesTimeAndTheApprovalOnTheLoopTime) {
    ResetMlatClientForTest();
    const bool without = SetMlatWithoutGpsForTest(true);
    g_mlat_ready = true;
    MlatClient client;
    client.queue().open();
    constexpr std::int64_t kLoopTime = 1'700'000'000;
    constexpr std::int64_t kTableTime = kLoopTime - 3600;
    kivo::libdecode::sAircraft heard = young_aircraft();
    heard.first_seen -= std::chrono::nanoseconds(31s).count();  // no longer young
    heard.had_position = 1;
    heard.position_time.tv_sec = static_cast<std::uint32_t>(kTableTime - 10);
    const kivo::libdecode::ModeSMessage frame = long_frame();
    client.take({heard, frame, frame.get_df(), kLoopTime, kTableTime});
    client.end_pass();
    const auto entry = g_approved_acc_map.find(heard.address);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->recent_position) << "a position 10 s before the table's time";
    EXPECT_EQ(entry->last_seen, kLoopTime);
    SetMlatWithoutGpsForTest(without);
    ResetMlatClientForTest();
}

// A switch may come in any packet's place; the station follows it for its validity, then comes
// back to the configured server at its next ping.
TEST(MlatClient, FollowsAServerSwitchUntilItExpires) {
    const auto home = net_test::tcp_listener();
    const auto temporary = net_test::tcp_listener();
    StdoutCapture out;
    const Station station(net_test::local_port(home.get()), "tcp");
    TcpSide first(net_test::accept_within(home.get()));
    ASSERT_TRUE(first.register_station(0));

    std::vector<std::uint8_t> instruction(136, 0);
    std::memcpy(instruction.data(), "127.0.0.1", 9);
    const std::uint16_t port = net_test::local_port(temporary.get());
    instruction[128] = static_cast<std::uint8_t>(port);
    instruction[129] = static_cast<std::uint8_t>(port >> 8);
    instruction[132] = 30;  // seconds of validity
    first.send(Wire{.type = 75, .payload = instruction});

    TcpSide second(net_test::accept_within(temporary.get()));
    ASSERT_TRUE(second.register_station(0));
    EXPECT_NE(out.until("switching to 127.0.0.1").find("switching to 127.0.0.1"),
              std::string::npos);
    // Pings are answered until the validity is over; then the station goes home.
    while (auto ping = second.next(PT_NOOP_STAT, 2s)) {
        second.send(Wire{.type = PT_RESULT, .payload = net_test::le32(1)});
    }
    EXPECT_TRUE(second.closed());
    TcpSide back(net_test::accept_within(home.get()));
    EXPECT_TRUE(back.register_station(0));
    EXPECT_NE(out.until("Temporary server validity expired").find("validity expired"),
              std::string::npos);
}

// A server that stops answering costs the link after two failed pings; one that closes the
// link at once. Either way the station registers again.
TEST(MlatClient, DropsABrokenLinkAndRegistersAgain) {
    for (const bool close : {false, true}) {
        const auto listener = net_test::tcp_listener();
        const Station station(net_test::local_port(listener.get()), "tcp");
        auto server = std::make_unique<TcpSide>(net_test::accept_within(listener.get()));
        ASSERT_TRUE(server->register_station(0)) << close;
        ASSERT_TRUE(eventually([] { return g_mlat_ready.load(); })) << close;
        if (close) {
            server->close();
        } else {
            ASSERT_TRUE(server->next(PT_NOOP_STAT)) << "the first ping goes unanswered";
            ASSERT_TRUE(server->next(PT_NOOP_STAT)) << "and the second";
        }
        TcpSide again(net_test::accept_within(listener.get(), 5000));
        EXPECT_FALSE(g_mlat_ready.load()) << close;
        EXPECT_EQ(status("mlat_problem"), "connection-broken") << close;
        EXPECT_TRUE(again.register_station(0)) << close;
        EXPECT_TRUE(eventually([] { return g_mlat_ready.load(); })) << close;
    }
}

// Only failures in a row count: a ping lost now and then, each followed by an answered one,
// keeps the session.
TEST(MlatClient, AnAnsweredPingForgivesTheLostOneBefore) {
    const auto listener = net_test::tcp_listener();
    const Station station(net_test::local_port(listener.get()), "tcp");
    TcpSide server(net_test::accept_within(listener.get()));
    ASSERT_TRUE(server.register_station(0));
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(server.next(PT_NOOP_STAT)) << i;
        if (i % 2 == 1) {
            server.send(Wire{.type = PT_RESULT, .payload = net_test::le32(1)});
        }
    }
    EXPECT_TRUE(g_mlat_ready.load());
    EXPECT_FALSE(net_test::readable(listener.get(), 0)) << "no second connection";
}

// A receiver found unfit for MLAT ends the session at once and no new one starts until it is
// fit again.
TEST(MlatClient, IncompatibleReceiverLeavesTheServer) {
    const auto listener = net_test::tcp_listener();
    const Station station(net_test::local_port(listener.get()), "tcp");
    TcpSide server(net_test::accept_within(listener.get()));
    ASSERT_TRUE(server.register_station(0));
    ASSERT_TRUE(eventually([] { return g_mlat_ready.load(); }));
    mlat_mark_receiver_compatibility(eMLATcompatibility::Incompatible);
    EXPECT_FALSE(server.next(PT_NOOP_STAT, 2s));
    EXPECT_TRUE(server.closed());
    EXPECT_FALSE(g_mlat_ready.load());
    EXPECT_FALSE(net_test::readable(listener.get(), 0)) << "no new registration";
    mlat_mark_receiver_compatibility(eMLATcompatibility::GpsNanoseconds);
    TcpSide again(net_test::accept_within(listener.get()));
    EXPECT_TRUE(again.register_station(0));
}

// Over UDP only the server's own port counts: an answer from another port is dropped without
// ending the wait for the real one, so it cannot break the registration nor redirect it.
TEST(MlatClient, UdpTakesAnswersFromTheServersPortOnly) {
    UdpSide server;
    const Station station(server.port(), "udp");
    ASSERT_TRUE(server.next(67));
    std::vector<std::uint8_t> instruction(136, 0);
    std::memcpy(instruction.data(), "192.0.2.1", 9);
    instruction[128] = 1;
    instruction[132] = 60;
    server.send_from_other_port(Wire{.type = 75, .payload = instruction});
    server.send_from_other_port(Wire{.type = PT_RESULT, .payload = net_test::le32(-1)});
    std::this_thread::sleep_for(kSecond * 2);
    server.send(Wire{.type = PT_RESULT, .payload = net_test::le32(1)});
    server.send(Wire{.type = 5, .payload = net_test::le32(kSession)});
    ASSERT_TRUE(eventually([] { return g_mlat_ready.load(); }));
    EXPECT_EQ(status("mlat-mode"), "UDP");
    const auto list = server.next(64);
    ASSERT_TRUE(list) << "the station stayed with its server";
    EXPECT_EQ(list->session, kSession);
}

// Failed connects back off 5, 10, 15 s; a UDP link always opens, so its count falls again with
// each connect and a registration left unanswered retries after 5 s.
TEST(MlatClient, FailuresBackOff) {
    std::uint16_t refused = 0;
    {
        const auto gone = net_test::tcp_listener();
        refused = net_test::local_port(gone.get());
    }
    {
        StdoutCapture out;
        const Station station(refused, "tcp");
        const std::string log = out.until("Next attempt in 15 seconds");
        const auto five = log.find("Next attempt in 5 seconds");
        const auto ten = log.find("Next attempt in 10 seconds");
        EXPECT_NE(five, std::string::npos);
        EXPECT_NE(ten, std::string::npos);
        EXPECT_LT(five, ten);
        EXPECT_NE(log.find("Next attempt in 15 seconds"), std::string::npos);
        EXPECT_NE(log.find("[mlat][e]Connection failed, errno: "), std::string::npos);
        EXPECT_EQ(status("mlat_problem"), "tcp-firewall");
    }
    UdpSide server;
    StdoutCapture out;
    // Before the station exists, so before its first registration starts the schedule: the
    // retries' waits count from that registration, which reaches the test a little later.
    const auto t1 = Clock::now();
    const Station station(server.port(), "udp");
    ASSERT_TRUE(server.next(67));
    server.send(Wire{.type = PT_RESULT, .payload = net_test::le32(1)});
    ASSERT_TRUE(server.next(67, 5s)) << "the type-5 answer never came";
    ASSERT_TRUE(server.next(67, 5s)) << "nothing came";
    EXPECT_GE(Clock::now() - t1, kSecond * (20 + 5 + 20 + 5));
    const std::string log = out.text();
    EXPECT_NE(log.find("Registering MLAT station: FAILURE"), std::string::npos);
    EXPECT_EQ(log.find("Next attempt in 10 seconds"), std::string::npos);
    EXPECT_EQ(status("mlat_problem"), "udp-firewall");
}

TEST(MlatClient, WithGpsRegistersAtItsPositionAndFollowsItsTime) {
    const OptionStore options({"--hwaddr=02:11:22:33:44:55"});
    ResetMlatClientForTest();
    const bool without = SetMlatWithoutGpsForTest(false);
    kivo::libcommon::StopSignal stop;
    const TestClock clock(kSecond);
    MlatClient client;
    const MlatThread::Dependencies dependencies{&clock, 0, &client};
    {
        Monitor::instance().impl.set("mlat-started", std::string());
        MlatThread thread(stop, dependencies);
        thread.start({});
        EXPECT_TRUE(eventually([] { return status("mlat-started") == "FINISHED"; }));
        EXPECT_EQ(status("mlat_problem"), "no-positioning-driver");
    }
    const auto listener = net_test::tcp_listener();
    const auto gps = std::make_shared<FixedGps>();
    MlatThread thread(stop, dependencies);
    mlat_mark_receiver_compatibility(eMLATcompatibility::GpsNanoseconds);
    kivo::sbs1tcp::MLATContext context;
    context.positioning_decoder = gps;
    thread.start(context);
    cjson doc;
    ASSERT_EQ(doc.parse_cc(R"({"enabled":"1","server":"127.0.0.1","mode":"tcp","server-port":")" +
                           std::to_string(net_test::local_port(listener.get())) + "\"}"),
              1);
    client.configure(&doc);
    TcpSide server(net_test::accept_within(listener.get()));
    const auto registration = server.register_station(0);
    ASSERT_TRUE(registration);
    float lat = 0;
    std::memcpy(&lat, registration->payload.data(), 4);
    EXPECT_EQ(lat, 51.25f);
    EXPECT_EQ(registration->payload[8], 120) << "metres, truncated";
    EXPECT_EQ(registration->payload[68], 0) << "not a volunteer";
    EXPECT_EQ(status("gps-latitude"), "51.25");

    tm utc{};
    utc.tm_year = 126;
    utc.tm_mday = 2;
    gps->report(utc);
    EXPECT_TRUE(g_mlat_gps_time.load()) << "the thread listens to the decoder's time";
    EXPECT_EQ(mlat_get_utc_day(), 20455);
    thread.stop();
    SetMlatWithoutGpsForTest(without);
    ResetMlatClientForTest();
}

// The thread ends promptly on the stop request while it waits for a receiver that never tells
// its timestamps, and by itself when the configuration refuses MLAT.
TEST(MlatClient, StopsWhileTheReceiverIsStillUnknownAndOnRefusal) {
    for (const bool refuse : {false, true}) {
        const OptionStore options({});
        ResetMlatClientForTest();
        const bool without = SetMlatWithoutGpsForTest(true);
        kivo::libcommon::StopSignal stop;
        const TestClock clock(kSecond);
        MlatClient client;
        const MlatThread::Dependencies dependencies{&clock, 0, &client};
        Monitor::instance().impl.set("mlat-started", std::string());
        Monitor::instance().impl.set("mlat-ok", std::string());
        MlatThread thread(stop, dependencies);
        if (refuse) {
            mlat_mark_receiver_compatibility(eMLATcompatibility::GpsNanoseconds);
        }
        thread.start({});
        if (refuse) {
            cjson doc;
            ASSERT_EQ(doc.parse_cc(R"({"enabled":"0"})"), 1);
            client.configure(&doc);
            EXPECT_TRUE(eventually([] { return status("mlat-ok") == "NOT-PERMITTED"; }));
            EXPECT_TRUE(eventually([] { return status("mlat-started") == "FINISHED"; }));
        } else {
            std::this_thread::sleep_for(kSecond * 3);
        }
        within(30s, [&] { thread.stop(); });  // a hang's limit, not a loaded machine's
        thread.stop();                        // twice is fine
        EXPECT_EQ(status("mlat-started"), "FINISHED") << refuse;
        SetMlatWithoutGpsForTest(without);
        ResetMlatClientForTest();
    }
}

}  // namespace
