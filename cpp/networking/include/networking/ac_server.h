#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::networking {

// One upstream server of the legacy feed.
struct ACServer {
    static constexpr std::size_t kHostSize = 128;

    std::array<char, kHostSize> host{};  // zero-terminated, at most 127 characters
    std::uint16_t port = 0;

    ACServer() = default;
    // A longer host name is cut to 127 characters.
    ACServer(std::string_view host_name, std::uint16_t port_number);

    std::string host_name() const { return host.data(); }

    // Equal ports and equal hosts over at most the first 128 bytes.
    bool operator==(const ACServer& other) const;
    // By port, then by host byte by byte: the order in which the servers are tried.
    bool operator<(const ACServer& other) const;
};

}  // namespace kivo::networking
