// Fills, compares and prints socket addresses of either family.

#include "libcommon/net_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <cstring>

namespace util {

// Reads the family of a socket address first, then views the same bytes in the IPv4 or IPv6
// layout, as the family decides which fields exist. Filling takes numeric text, not host names,
// and hands back inet_pton's result: 1 on success, 0 for text that is no address of that family.
// Ports are swapped to network order on the way in and back to host order on the way out. The
// readers answer an unknown family with false, empty text or 0, while filling treats whatever is
// not AF_INET as IPv6.
int configure_endpoint_address(sockaddr_storage* out, const ResolvedAddress& address,
                               unsigned short port) {
    if (address.family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(out);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        return ::inet_pton(AF_INET, address.address.c_str(), &v4->sin_addr);
    }
    // Flow information and scope id are not written here, so they keep what the caller's storage
    // already held.
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return ::inet_pton(AF_INET6, address.address.c_str(), &v6->sin6_addr);
}

// Only the address bytes count: ports and IPv6 scope ids are ignored, so two connections from one
// host compare equal. An IPv4-mapped IPv6 address does not match its AF_INET form.
bool are_addresses_same(const sockaddr_storage* a, const sockaddr_storage* b) {
    // An address of another family is never the same one (and has another layout).
    if (a->ss_family != b->ss_family) {
        return false;
    }
    if (a->ss_family == AF_INET) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(a);
        const auto* y = reinterpret_cast<const sockaddr_in*>(b);
        return std::memcmp(&x->sin_addr, &y->sin_addr, sizeof x->sin_addr) == 0;
    }
    if (a->ss_family == AF_INET6) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
        return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
    }
    return false;
}

std::string get_printable_address_from_socket(const sockaddr_storage* s) {
    // Sized for the longest IPv6 text with its terminating null, which leaves room for IPv4 as
    // well.
    std::array<char, INET6_ADDRSTRLEN> text{};
    const void* raw = nullptr;
    if (s->ss_family == AF_INET) {
        raw = &reinterpret_cast<const sockaddr_in*>(s)->sin_addr;
    } else if (s->ss_family == AF_INET6) {
        raw = &reinterpret_cast<const sockaddr_in6*>(s)->sin6_addr;
    } else {
        return {};
    }
    if (::inet_ntop(s->ss_family, raw, text.data(), text.size()) == nullptr) {
        return {};
    }
    return text.data();
}

unsigned short get_printable_port_from_socket(const sockaddr_storage* s) {
    if (s->ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(s)->sin_port);
    }
    if (s->ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(s)->sin6_port);
    }
    return 0;
}

bool check_if_ipv6_available() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        return false;
    }
    // A socket can be created even where no IPv6 address is usable, so a bind is tried too. The
    // zeroed fields mean the wildcard address and port 0, which lets the kernel pick a free port.
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
    ::close(fd);
    return bound;
}

std::string get_ipv4_from_mapped_ipv6(const std::string& text) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address_v6(text, ec);
    // Must come before the conversion, which throws for an address that is not IPv4-mapped.
    if (ec || !address.is_v4_mapped()) {
        return {};
    }
    // Converted from the parsed address, so the hexadecimal form (::ffff:c000:207) and a scope
    // suffix give the dotted quad too, not the text's last piece.
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address).to_string();
}

}  // namespace util
