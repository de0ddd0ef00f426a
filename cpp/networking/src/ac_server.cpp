// One upstream server of the legacy feed: its host name bound and its order.

#include "networking/ac_server.h"

#include <algorithm>
#include <cstring>

namespace kivo::networking {

ACServer::ACServer(std::string_view host_name, std::uint16_t port_number) : port(port_number) {
    const std::size_t n = std::min(host_name.size(), kHostSize - 1);
    std::copy_n(host_name.data(), n, host.data());
}

bool ACServer::operator==(const ACServer& other) const {
    return port == other.port && std::strncmp(host.data(), other.host.data(), kHostSize) == 0;
}

bool ACServer::operator<(const ACServer& other) const {
    if (port != other.port) {
        return port < other.port;
    }
    return std::strncmp(host.data(), other.host.data(), kHostSize) < 0;
}

}  // namespace kivo::networking
