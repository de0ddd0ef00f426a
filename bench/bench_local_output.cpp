// Cost on the producing threads of the local servers: one raw frame to every raw client, and
// one changed record as BaseStation lines or as a decoded text line.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include <sbs1tcp/basestation_output.h>
#include <sbs1tcp/decoded_text_output.h>
#include <sbs1tcp/local_servers.h>

namespace {

namespace bit = kivo::libdecode::aircraft_bit;
using kivo::decoder::sListenParams;
using kivo::libdecode::sAircraft;

// Clients at the far end of socket pairs, read by one thread as fast as they are written.
class DrainedClients {
public:
    DrainedClients(sListenParams& server, int count) : m_server(server) {
        for (int i = 0; i < count; ++i) {
            std::array<int, 2> fds{};
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data());
            kivo::decoder::network_add_socket(&m_server, fds[0]);
            m_peers.push_back({fds[1], POLLIN, 0});
        }
        m_reader = std::thread([this] {
            char buffer[65536];
            while (!m_done.load()) {
                if (::poll(m_peers.data(), m_peers.size(), 10) <= 0) {
                    continue;
                }
                for (const auto& peer : m_peers) {
                    if (peer.revents != 0) {
                        [[maybe_unused]] const ssize_t n = ::read(peer.fd, buffer, sizeof buffer);
                    }
                }
            }
        });
    }
    ~DrainedClients() {
        m_done = true;
        m_reader.join();
        kivo::decoder::network_remove_all_clients(&m_server);
        for (const auto& peer : m_peers) {
            ::close(peer.fd);
        }
    }

private:
    sListenParams& m_server;
    std::vector<pollfd> m_peers;
    std::atomic<bool> m_done{false};
    std::thread m_reader;
};

void BM_RawFrameToClients(benchmark::State& state) {
    sListenParams server{"raw", 0};
    server.backlog_limit = 64 << 20;  // measures the send, not the reader's pace
    const DrainedClients clients(server, static_cast<int>(state.range(0)));
    // A long Beast frame: escape, type, 6 timestamp bytes, signal, 14 frame bytes.
    const std::array<std::uint8_t, 23> frame = {0x1A, '3',  0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                                                0x90, 0x8D, 0x48, 0x40, 0xD6, 0x20, 0x2C, 0xC3,
                                                0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98};
    for (auto _ : state) {
        kivo::decoder::network_broadcast(frame.data(), frame.size(), &server);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawFrameToClients)->Arg(0)->Arg(1)->Arg(6);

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

}  // namespace
