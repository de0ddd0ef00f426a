#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace kivo::decoder {

// One local TCP server: its name for log lines, its port and its clients. The receiver
// configuration step chooses the ports; the server threads keep the client lists.
struct sListenParams {
    static constexpr int kMaxClients = 6;

    const char* name;
    std::uint16_t port;
    std::array<int, kMaxClients> clients{-1, -1, -1, -1, -1, -1};
    std::atomic<int> count{0};
};

}  // namespace kivo::decoder
