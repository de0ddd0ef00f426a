#pragma once

// Socket addresses of either family, filled and compared.

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "libcommon/dns_resolve.h"

namespace util {

// The size of the sockaddr of the family: sockaddr_in6 for AF_INET6, else sockaddr_in.
inline socklen_t address_length(int family) {
    return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Stores the port (host order in, network order out) and the address of the resolved family into
// `out` (AF_INET; any other family is taken as AF_INET6). Nothing else is written: clear the
// storage first. The inet_pton result: 1 done, 0 the text is no address of the family.
int configure_endpoint_address(sockaddr_storage* out, const ResolvedAddress& address,
                               unsigned short port);

// Same address bytes in the first argument's family; ports, flow information and scope are not
// compared. False for other families.
bool are_addresses_same(const sockaddr_storage* a, const sockaddr_storage* b);

// inet_ntop text of an IPv4 or IPv6 address; "" for other families.
std::string get_printable_address_from_socket(const sockaddr_storage* s);
// The port in host order; 0 for other families.
unsigned short get_printable_port_from_socket(const sockaddr_storage* s);

// Whether an IPv6 TCP socket can be made and bound to the IPv6 any-address.
bool check_if_ipv6_available();

// Whether the address lies in fe80::/9: link-local, and the old site-local block the range takes
// in. Such an address is one host's own, whatever network the host is in.
inline bool is_in_link_local_block(const in6_addr& address) {
    return address.s6_addr[0] == 0xFE && (address.s6_addr[1] & 0x80) != 0;
}

// The dotted IPv4 address inside an IPv4-mapped IPv6 text (::ffff:a.b.c.d), else "".
std::string get_ipv4_from_mapped_ipv6(const std::string& text);

constexpr unsigned short util_htons(unsigned short v) {
    return static_cast<unsigned short>(((v & 0xFFu) << 8) | (v >> 8));
}
constexpr unsigned short util_ntohs(unsigned short v) {
    return util_htons(v);
}

}  // namespace util
