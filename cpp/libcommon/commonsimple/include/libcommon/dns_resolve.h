#pragma once

// Name resolution through c-ares, with waits a stop request ends.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kivo::libcommon {
class StopSignal;
}

namespace util {

// One resolved address: AF_INET or AF_INET6 with its inet_ntop text; family 0 and an empty text
// when nothing was found.
struct ResolvedAddress {
    int family = 0;
    std::string address;

    bool operator==(const ResolvedAddress&) const = default;
};

// The host's addresses of one family (AF_INET or AF_INET6) in random order; empty when none.
// A literal address comes back without a query: as itself for its own family, as nothing for
// the other. `timeout` (microseconds, 0 = the default of 8 s) bounds the whole look-up, c-ares's
// retries included.
// A stop request ends the look-up at once with what has arrived.
std::vector<ResolvedAddress> get_ips_from_dns_by_family(
    const std::string& host, int family, unsigned long long timeout,
    const kivo::libcommon::StopSignal* stop = nullptr);

// The IPv6 addresses, then the IPv4 addresses, each group in random order.
std::vector<ResolvedAddress> get_ips_from_dns(const std::string& host, unsigned long long timeout,
                                              const kivo::libcommon::StopSignal* stop = nullptr);

// The first entry of get_ips_from_dns, or {0, ""}.
ResolvedAddress host2ip(const std::string& host, unsigned long long timeout,
                        const kivo::libcommon::StopSignal* stop = nullptr);

// Test seams. A resolver replaces the DNS query (literal addresses still bypass it); DNS settings
// point c-ares at other servers with a shorter per-try time-out. Empty values restore the
// defaults. Not for production use: the program always resolves with c-ares's own settings.
using ResolverForTesting =
    std::function<std::vector<ResolvedAddress>(const std::string& host, int family)>;
void set_resolver_for_testing(ResolverForTesting resolver);

struct DnsSettingsForTesting {
    std::string servers;  // "127.0.0.1:5353" form, as ares_set_servers_ports_csv takes it
    int timeout_ms = 0;
    int tries = 0;
    std::chrono::milliseconds deadline{0};  // of a look-up without a timeout of the caller's own
};
void set_dns_settings_for_testing(const DnsSettingsForTesting& settings);

}  // namespace util
