// Lists the host's interface addresses, loopback excluded.

#include <sbs1tcp/daemon/local_ips.h>

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kivo::decoder {
namespace {

// Joins the numeric IPv4 and IPv6 addresses of the host's interfaces with commas, for the status
// dump. IfaddrsFree lets a unique_ptr release the system's list on every way out of get_local_ips.
// An empty result means that the list could not be read or held nothing usable.
struct IfaddrsFree {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

}  // namespace

std::string get_local_ips() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) {
        std::printf("[%s][e]getifaddrs failed (%s)\n", "get_local_ips", std::strerror(errno));
        return {};
    }
    const std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
    std::string joined;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr, so this test must come before the
        // family is read.
        if (entry->ifa_addr == nullptr || std::strcmp(entry->ifa_name, "lo") == 0) {
            continue;
        }
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) {
            continue;
        }
        // getnameinfo expects the length that belongs to the address family, and the IPv6
        // structure is the larger one.
        const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        // getnameinfo writes an IPv6 zone suffix the way the system does.
        char text[NI_MAXHOST];
        const int result =
            ::getnameinfo(entry->ifa_addr, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
        if (result != 0) {
            std::printf("[%s][w]inet_ntop failed: skip \"%s\" (%s)\n", "get_local_ips",
                        entry->ifa_name, ::gai_strerror(result));
            continue;
        }
        // The comma goes in front of each address but the first, so skipped entries leave no stray
        // separators.
        if (!joined.empty()) {
            joined += ',';
        }
        joined += text;
    }
    return joined;
}

}  // namespace kivo::decoder
