// One upstream server of the legacy feed, and the order in which the servers are tried.

#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::networking {

// One upstream server of the legacy feed.
struct ACServer {
    // The longest host name (253 characters) and its terminator.
    static constexpr std::size_t kHostSize = 254;

    std::array<char, kHostSize> host{};  // zero-terminated, at most 253 characters
    std::uint16_t port = 0;

    ACServer() = default;
    // A longer host name is cut to 253 characters.
    ACServer(std::string_view host_name, std::uint16_t port_number);

    std::string host_name() const { return host.data(); }

    // Equal ports and equal hosts.
    bool operator==(const ACServer& other) const;
    // By port, then by host byte by byte: the order in which the servers are tried.
    bool operator<(const ACServer& other) const;
};

}  // namespace kivo::networking
