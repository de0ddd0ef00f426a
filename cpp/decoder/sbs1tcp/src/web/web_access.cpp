// The web interface's access checks: private peers, own host names, same-origin requests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <libcommon/http_request.h>
#include <libcommon/net_address.h>
#include <libcommon/util_text.h>

#include "web/web_rules.h"

namespace kivo::decoder::web {

namespace {

// Decides whether a peer's address is one to serve, whether a host text names this machine and
// whether a request comes from a page of the same origin; it also builds the address to listen on.
// The functions keep no state: the machine's names come in as MachineNames, which MachineNameFiles
// fills. IPv4 addresses are compared as numbers in host byte order, so they pass through ntohl
// before in_network.
struct Ipv4Network {
    std::uint32_t address;
    std::uint32_t mask;
};

// clang-format off
constexpr std::array<Ipv4Network, 3> kPrivateIpv4 = {{
    {0x0A000000, 0xFF000000},  // 10.0.0.0/8
    {0xAC100000, 0xFFF00000},  // 172.16.0.0/12
    {0xC0A80000, 0xFFFF0000},  // 192.168.0.0/16
}};
// clang-format on
constexpr Ipv4Network kLoopbackIpv4 = {0x7F000000, 0xFF000000};

bool in_network(std::uint32_t address, const Ipv4Network& network) {
    return (address & network.mask) == network.address;
}

bool is_private_ipv4(std::uint32_t address) {
    for (const auto& network : kPrivateIpv4) {
        if (in_network(address, network)) {
            return true;
        }
    }
    return false;
}

bool is_ipv4_literal(std::string_view text) {
    in_addr address{};
    // inet_pton needs a terminated string, and a view into a longer text has no terminator of its
    // own, hence the copy.
    return ::inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

bool is_ipv6_literal(std::string_view text) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

// An empty port is no port: a URI's port is any number of digits.
bool is_port(std::string_view text) {
    return text.size() <= 5 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool names_machine(std::string_view name, const MachineNames& names) {
    // With an empty host name the test below would take ".local" for this machine: an empty host
    // part, a dot and a known domain.
    if (names.host_name.empty()) {
        return false;
    }
    const std::string_view host = names.host_name;
    if (equals_ignoring_case(name, host) ||
        (!names.fully_qualified_name.empty() &&
         equals_ignoring_case(name, names.fully_qualified_name))) {
        return true;
    }
    // <host>.<domain>: the host part, a dot, and .local or one of the search domains.
    if (name.size() <= host.size() + 1 || name[host.size()] != '.' ||
        !equals_ignoring_case(name.substr(0, host.size()), host)) {
        return false;
    }
    const std::string_view domain = name.substr(host.size() + 1);
    return equals_ignoring_case(domain, "local") ||
           std::any_of(names.search_domains.begin(), names.search_domains.end(),
                       [&](const std::string& d) { return equals_ignoring_case(domain, d); });
}

}  // namespace

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // Equal sizes are checked first, as strncasecmp is given one length for both; the views need
    // no terminator.
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool is_private_peer(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
        return is_private_ipv4(ntohl(in.sin_addr.s_addr));
    }
    if (peer.ss_family != AF_INET6) {
        return false;
    }
    const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&address)) {
        return true;
    }
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        std::uint32_t v4 = 0;
        std::memcpy(&v4, address.s6_addr + 12, sizeof v4);
        v4 = ntohl(v4);
        return in_network(v4, kLoopbackIpv4) || is_private_ipv4(v4);
    }
    // Unique local fc00::/7 is not served.
    return util::is_in_link_local_block(address);
}

bool is_own_host(std::string_view host, const MachineNames& names) {
    // Brackets set an IPv6 address apart from its port: "[::1]:8080" gives "::1" and the rest
    // ":8080". Without them, the last colon below is taken as the start of a port.
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        const std::string_view rest = host.substr(close + 1);
        return is_ipv6_literal(host.substr(1, close - 1)) &&
               (rest.empty() || (rest.starts_with(':') && is_port(rest.substr(1))));
    }
    std::string_view name = host;
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        if (!is_port(host.substr(colon + 1))) {
            return false;
        }
        name = host.substr(0, colon);
    }
    if (name.empty()) {
        return false;
    }
    // An IPv4 literal passes whichever address it is; it is not compared with the machine's own.
    return is_ipv4_literal(name) || equals_ignoring_case(name, "localhost") ||
           names_machine(name, names);
}

bool is_same_origin(std::string_view headers, std::string_view host) {
    using libcommon_impl::find_header;
    // Browsers let a page of another origin add this header only after a CORS preflight, so it is
    // accepted in place of an origin match, even with no host.
    if (const auto marker = find_header(headers, "X-Requested-With");
        marker && *marker == "XMLHttpRequest") {
        return true;
    }
    if (host.empty()) {
        return false;
    }
    const std::string origin = "http://" + std::string(host);
    // Once an Origin header is there it alone decides, and Referer is not consulted.
    if (const auto value = find_header(headers, "Origin")) {
        return *value == origin;
    }
    if (const auto referer = find_header(headers, "Referer")) {
        return *referer == origin || referer->starts_with(origin + "/");
    }
    return false;
}

std::optional<sockaddr_storage> listen_address(std::string_view bind_interface, std::uint16_t port,
                                               bool ipv6) {
    const int family = ipv6 ? AF_INET6 : AF_INET;
    const std::string_view any = ipv6 ? "::" : "0.0.0.0";
    // The other family's any-address means every interface as well.
    const bool wildcard =
        bind_interface.empty() || bind_interface == "0.0.0.0" || bind_interface == "::";
    const std::string text(wildcard ? any : bind_interface);
    sockaddr_storage storage{};
    if (util::configure_endpoint_address(&storage, {family, text}, port) == 1) {
        return storage;
    }
    if (!ipv6) {
        return std::nullopt;
    }
    sockaddr_storage v4{};
    if (util::configure_endpoint_address(&v4, {AF_INET, text}, port) != 1) {
        return std::nullopt;
    }
    if (util::configure_endpoint_address(&storage, {AF_INET6, "::ffff:" + text}, port) != 1) {
        return std::nullopt;
    }
    return storage;
}

// mask_in_place writes this text over the key, and only its beginning where a text ends partway
// through the key.
std::string masked_key(std::string_view key) {
    return util::mask_secret(key);
}

}  // namespace kivo::decoder::web
