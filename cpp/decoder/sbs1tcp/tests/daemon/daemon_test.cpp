// The daemon's starts and stops of the local servers.
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <libcommon/stop_signal.h>
#include <sbs1tcp/daemon/daemon.h>
#include <sbs1tcp/servers/local_servers.h>
#include <sbs1tcp/settings/receiver_globals.h>

#include <test_support/capture_stdout.h>
#include <test_support/option_store.h>
#include "support/clock_test_fakes.h"
#include "support/local_server_support.h"

namespace {

using namespace local_server_test;
using testing::HasSubstr;
using testing::Not;
namespace d = kivo::decoder;

// Each server starts when its switch is on, and the stop order ends it promptly; the
// multiplexer's held clients are let go. Stops before any start end nothing and leave the
// servers startable.
TEST(DaemonTest, LocalServersStartAsSwitchedOnAndStopInOrder) {
    const OptionStore options({"--bind-interface=127.0.0.1"});
    for (auto* server : {&d::g_raw_server_params, &d::g_basestation_server_params,
                         &d::g_multiplexer_server_params}) {
        server->port = 0;
    }
    for (auto* flag :
         {&d::g_start_raw_server, &d::g_start_basestation_server, &d::g_start_sbs_multiplexer}) {
        *flag = true;
    }
    // What the servers log is read back once the capture has ended, so failures show.
    std::string started;
    std::string listening;
    std::string stopped;
    bool peer_closed = false;
    std::chrono::steady_clock::duration stop_took{};
    {
        StdoutCapture capture;
        d::Daemon parts;
        for (int i = 0; i < 2; ++i) {
            parts.stop_multiplexer();
            parts.stop_basestation_server();
            parts.stop_raw_server();
        }
        kivo::sbs1tcp::MLATContext mlat;
        parts.start_local_servers_and_mlat(mlat);
        parts.start_raw_server();
        started = capture.until("RAW data server started");
        listening = capture.until("[raw][i]Starting server");

        std::array<int, 2> held{};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, held.data()), 0);
        d::network_add_socket(&d::g_multiplexer_server_params, held[0]);
        const net_test::Fd peer(held[1]);

        const auto begin = std::chrono::steady_clock::now();
        parts.stop_multiplexer();
        parts.stop_basestation_server();
        parts.stop_raw_server();
        stop_took = std::chrono::steady_clock::now() - begin;
        peer_closed = closed_by_peer(peer.get());
        stopped = capture.until("[raw][i]Server terminated!");
    }
    for (const char* line : {"[main][i]Multiplexer started", "[main][i]Socket server started",
                             "[main][i]RAW data server started"}) {
        EXPECT_THAT(started, HasSubstr(line));
    }
    EXPECT_THAT(started, Not(HasSubstr("terminated"))) << "a stop before the start";
    EXPECT_THAT(listening, HasSubstr("[raw][i]Starting server on 127.0.0.1:0"));
    // A stop that waited out a server's longest pause, the multiplexer's wait before it makes
    // its socket again, would reach half of it; no load stretches three joins that far.
    EXPECT_LT(stop_took, d::LocalServerOptions{}.reopen_wait / 2);
    EXPECT_EQ(d::g_multiplexer_server_params.count.load(), 0);
    EXPECT_TRUE(peer_closed) << "the multiplexer's client is let go";
    EXPECT_THAT(stopped, HasSubstr("[bs][i]Server terminated!"));
    EXPECT_THAT(stopped, HasSubstr("[raw][i]Server terminated!"));
}

// Start-up skips the starts after a failed configuration or an early stop and still runs the
// whole stop order: every stop without its start ends nothing and says nothing, twice.
TEST(DaemonTest, EveryStopIsSafeWithoutItsStart) {
    kivo::libcommon::StopSignal stop;
    std::string said = "not read";
    {
        const StdoutCapture capture;
        const TestClock clock(1ms);
        d::Daemon daemon(&stop, clock);
        for (int i = 0; i < 2; ++i) {
            daemon.stop_multiplexer();
            daemon.stop_reader_and_mlat();
            daemon.stop_processing_and_feed();
            daemon.stop_basestation_server();
            daemon.stop_web_server();
            daemon.stop_raw_server();
            daemon.close_output_files();
        }
        std::fflush(stdout);
        said = capture.text();
    }
    EXPECT_EQ(said, "");
}

}  // namespace
