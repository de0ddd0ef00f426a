// Cost on the producing threads of the local servers: one raw frame to every raw client, and
// one changed record as BaseStation lines or as a decoded text line.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <vector>

#include <sbs1tcp/output/basestation_output.h>
#include <sbs1tcp/output/decoded_text_output.h>
#include <sbs1tcp/servers/local_servers.h>
#include <sbs1tcp/settings/receiver_globals.h>

#include "drained_clients.h"

namespace {

namespace bit = kivo::libdecode::aircraft_bit;
using bench_support::DrainedClients;
using kivo::decoder::sListenParams;
using kivo::libdecode::sAircraft;

constexpr int kPassFrames = 256;  // the processing thread's pass
constexpr int kReadFrames = 64;   // about what one 2 KiB read of a busy receiver holds

// A long Beast frame: escape, type, 6 timestamp bytes, signal, 14 frame bytes.
constexpr std::array<std::uint8_t, 23> kBeastFrame = {
    0x1A, '3',  0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x90, 0x8D, 0x48, 0x40,
    0xD6, 0x20, 0x2C, 0xC3, 0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98};

void BM_RawFrameToClients(benchmark::State& state) {
    sListenParams server{"raw", 0};
    server.backlog_limit = 64 << 20;  // measures the send, not the reader's pace
    const DrainedClients clients(server, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        kivo::decoder::network_broadcast(kBeastFrame.data(), kBeastFrame.size(), &server);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawFrameToClients)->Arg(0)->Arg(1)->Arg(6);

// The frames of one receiver read through the reader's raw send, then the end of the read.
void BM_RawReadToClients(benchmark::State& state) {
    sListenParams& server = kivo::decoder::g_raw_server_params;
    server.backlog_limit = 64 << 20;
    const DrainedClients clients(server, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (int i = 0; i < kReadFrames; ++i) {
            kivo::decoder::network_send_raw_data(kBeastFrame.data(), kBeastFrame.size());
        }
        kivo::decoder::network_flush_raw_data();  // end of read
    }
    state.SetItemsProcessed(state.iterations() * kReadFrames);
}
BENCHMARK(BM_RawReadToClients)->Arg(1)->Arg(6);

sAircraft reported_aircraft() {
    sAircraft a;
    a.address = 0x4840D6;
    a.last_message_time = {1700000000, 678000};
    a.altitude = 35000;
    a.lat = 52.123456;
    a.lon = 4.5;
    a.callsign = "KLM1023";
    a.squawk_history.push(0x7700, 0);
    a.valid = bit::mask(bit::altitude) | bit::mask(bit::position) | bit::mask(bit::callsign) |
              bit::mask(bit::squawk);
    return a;
}

void BM_BaseStationLinesOfAPosition(benchmark::State& state) {
    sListenParams server{"bs", 0};
    server.backlog_limit = 64 << 20;
    const DrainedClients clients(server, 1);
    kivo::decoder::BaseStationOutput output(server);
    sAircraft a = reported_aircraft();
    for (auto _ : state) {
        a.updated = bit::mask(bit::altitude) | bit::mask(bit::position) | bit::mask(bit::squawk);
        output.send(a, 17);  // MSG,3 and MSG,6
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaseStationLinesOfAPosition);

// A pass of frames of different aircraft, each a position and a squawk, to one client.
void BM_BaseStationPassToOneClient(benchmark::State& state) {
    sListenParams server{"bs", 0};
    server.backlog_limit = 64 << 20;
    const DrainedClients clients(server, 1);
    kivo::decoder::BaseStationOutput output(server);
    std::vector<sAircraft> pass(kPassFrames, reported_aircraft());
    for (int i = 0; i < kPassFrames; ++i) {
        pass[static_cast<std::size_t>(i)].address += static_cast<std::uint32_t>(i);
    }
    for (auto _ : state) {
        for (sAircraft& a : pass) {
            a.updated =
                bit::mask(bit::altitude) | bit::mask(bit::position) | bit::mask(bit::squawk);
            output.send(a, 17);
        }
        output.flush();  // end of pass
    }
    state.SetItemsProcessed(state.iterations() * kPassFrames);
}
BENCHMARK(BM_BaseStationPassToOneClient);

void BM_DecodedTextLine(benchmark::State& state) {
    sAircraft a = reported_aircraft();
    a.updated = bit::mask(bit::position);
    kivo::libdecode::ModeSMessage frame{};
    frame.frame[0] = 17 << 3;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kivo::decoder::decoded_text_line(a, frame, "2023-11-14", false));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodedTextLine);

// A pass of decoded text lines to an unbuffered stream, as standard output is under the
// output filter.
void BM_DecodedTextPass(benchmark::State& state) {
    std::FILE* sink = std::fopen("/dev/null", "w");
    std::setvbuf(sink, nullptr, _IONBF, 0);
    kivo::decoder::DecodedTextOutput output(sink, {});
    sAircraft a = reported_aircraft();
    kivo::libdecode::ModeSMessage frame{};
    frame.frame[0] = 17 << 3;
    for (auto _ : state) {
        for (int i = 0; i < kPassFrames; ++i) {
            a.updated = bit::mask(bit::position);
            output.send(a, frame, "2023-11-14", false);
        }
        output.flush();  // end of pass
    }
    state.SetItemsProcessed(state.iterations() * kPassFrames);
    std::fclose(sink);
}
BENCHMARK(BM_DecodedTextPass);

}  // namespace
