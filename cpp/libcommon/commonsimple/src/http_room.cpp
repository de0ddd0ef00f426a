// The peer groups the embedded HTTP server counts connections in when it makes room.

#include "http_room.h"

#include <netinet/in.h>

#include <cstring>

#include "libcommon/net_address.h"

namespace libcommon_impl {

PeerGroup peer_group(const sockaddr_storage& peer) {
    PeerGroup group{};
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        // Laid out as the IPv4-mapped form, so that both spellings of one address meet.
        group[10] = 0xff;
        group[11] = 0xff;
        std::memcpy(group.data() + 12, &v4.sin_addr, 4);
        return group;
    }
    if (peer.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
        const auto* bytes = v6.sin6_addr.s6_addr;
        // Every LAN peer of the web interface has a link-local address of the one fe80::/64, so
        // those count by host.
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr) || util::is_in_link_local_block(v6.sin6_addr)) {
            std::memcpy(group.data(), bytes, 16);
        } else {
            std::memcpy(group.data(), bytes, 8);
        }
    }
    return group;
}

}  // namespace libcommon_impl
