// Look-ups through c-ares, bounded by a deadline and ended by a stop request, and their test seams.

#include "libcommon/dns_resolve.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>

#include "libcommon/console_logger.h"
#include "libcommon/global_initializers.h"
#include "libcommon/stop_signal.h"

namespace util {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A look-up that has not finished by then is abandoned. Long enough for one retry after
// c-ares's default per-try time-out of 5 s, so a single lost packet does not fail it.
constexpr std::chrono::milliseconds kLookUpDeadline{8000};

struct TestSeams {
    std::mutex mutex;
    ResolverForTesting resolver;
    DnsSettingsForTesting dns;
};

TestSeams& test_seams() {
    static TestSeams seams;
    return seams;
}

// One generator for the process; concurrent look-ups take turns with it.
void shuffle_addresses(std::vector<ResolvedAddress>& list) {
    static std::mutex mutex;
    static std::random_device rd("default");
    static std::mt19937 g(rd());
    const std::lock_guard lock(mutex);
    std::shuffle(list.begin(), list.end(), g);
}

bool is_literal(const std::string& host, int family) {
    std::array<unsigned char, sizeof(in6_addr)> buffer{};
    return ::inet_pton(family, host.c_str(), buffer.data()) == 1;
}

struct AresHelper {
    static void ares_static_callback(void* arg, int status, int timeouts, hostent* host) {
        if (timeouts > 0) {
            kivo::libcommon::warn("{} - {} timeouts reported (status {})", "ares_static_callback",
                                  timeouts, status);
        }
        if (status != ARES_SUCCESS || host == nullptr || host->h_addr_list == nullptr) {
            return;
        }
        auto& list = *static_cast<std::vector<ResolvedAddress>*>(arg);
        for (char** entry = host->h_addr_list; *entry != nullptr; ++entry) {
            if (host->h_addrtype != AF_INET && host->h_addrtype != AF_INET6) {
                break;
            }
            std::array<char, INET6_ADDRSTRLEN> text{};
            if (::inet_ntop(host->h_addrtype, *entry, text.data(), text.size()) != nullptr) {
                list.push_back({host->h_addrtype, text.data()});
            }
        }
    }
};

SteadyClock::duration look_up_limit(unsigned long long timeout) {
    if (timeout != 0) {
        return std::chrono::microseconds(timeout);
    }
    auto& seams = test_seams();
    const std::lock_guard lock(seams.mutex);
    return seams.dns.deadline.count() > 0 ? seams.dns.deadline : kLookUpDeadline;
}

// The wait before c-ares wants to run its time-outs, in poll()'s milliseconds, never past the
// deadline. ares_timeout truncates to whole milliseconds: a wait of exactly that would end a
// hair early and find nothing to do, so one more millisecond is added.
int next_wait_ms(ares_channel channel, SteadyClock::time_point deadline) {
    constexpr long long kLongest = 60'000;
    const long long left = std::min<long long>(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count(),
        kLongest);
    timeval chosen{};
    const timeval* wait = ares_timeout(channel, nullptr, &chosen);
    if (wait == nullptr) {
        return static_cast<int>(std::max(left, 0LL));
    }
    const long long ares_ms =
        static_cast<long long>(wait->tv_sec) * 1000 + (wait->tv_usec + 999) / 1000 + 1;
    return static_cast<int>(std::clamp(ares_ms, 0LL, std::max(left, 0LL)));
}

// Runs c-ares until nothing is pending, the deadline passes or a stop is requested. Answers
// that c-ares drops (forged, late, malformed) cost nothing but their own processing.
void drive_channel(ares_channel channel, SteadyClock::time_point deadline,
                   const kivo::libcommon::StopSignal* stop) {
    for (;;) {
        std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
        const int bits = ares_getsock(channel, sockets.data(), ARES_GETSOCK_MAXNUM);
        std::array<pollfd, ARES_GETSOCK_MAXNUM + kivo::libcommon::StopSignal::kMaxChain> fds{};
        nfds_t count = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) {
                events |= POLLIN;
            }
            if (ARES_GETSOCK_WRITABLE(bits, i)) {
                events |= POLLOUT;
            }
            if (events != 0) {
                fds[count++] = {sockets[static_cast<std::size_t>(i)], events, 0};
            }
        }
        if (count == 0) {
            return;  // nothing pending
        }
        const nfds_t socket_count = count;
        if (stop != nullptr) {
            // The whole chain, so a request of one it follows (a signal handler's) wakes it too.
            std::array<int, kivo::libcommon::StopSignal::kMaxChain> stop_fds{};
            const std::size_t stop_count = stop->chain_fds(stop_fds);
            for (std::size_t i = 0; i < stop_count; ++i) {
                fds[count++] = {stop_fds[i], POLLIN, 0};
            }
        }
        if ((stop != nullptr && stop->requested()) || SteadyClock::now() >= deadline) {
            return;
        }
        const int ready = ::poll(fds.data(), count, next_wait_ms(channel, deadline));
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if (stop != nullptr && stop->requested()) {
            return;
        }
        bool processed = false;
        for (nfds_t i = 0; ready > 0 && i < socket_count; ++i) {
            const short got = fds[i].revents;
            if (got == 0) {
                continue;
            }
            const bool readable = (got & (POLLIN | POLLERR | POLLHUP)) != 0;
            const bool writable = (got & (POLLOUT | POLLERR)) != 0;
            ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD,
                            writable ? fds[i].fd : ARES_SOCKET_BAD);
            processed = true;
        }
        if (!processed) {
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
        }
    }
}

bool apply_test_settings(ares_channel* channel) {
    auto& seams = test_seams();
    const std::lock_guard lock(seams.mutex);
    ares_options options{};
    int mask = 0;
    if (seams.dns.timeout_ms > 0) {
        options.timeout = seams.dns.timeout_ms;
        mask |= ARES_OPT_TIMEOUTMS;
    }
    if (seams.dns.tries > 0) {
        options.tries = seams.dns.tries;
        mask |= ARES_OPT_TRIES;
    }
    if (ares_init_options(channel, &options, mask) != ARES_SUCCESS) {
        return false;
    }
    if (!seams.dns.servers.empty() &&
        ares_set_servers_ports_csv(*channel, seams.dns.servers.c_str()) != ARES_SUCCESS) {
        ares_destroy(*channel);
        return false;
    }
    return true;
}

}  // namespace

void set_resolver_for_testing(ResolverForTesting resolver) {
    auto& seams = test_seams();
    const std::lock_guard lock(seams.mutex);
    seams.resolver = std::move(resolver);
}

void set_dns_settings_for_testing(const DnsSettingsForTesting& settings) {
    auto& seams = test_seams();
    const std::lock_guard lock(seams.mutex);
    seams.dns = settings;
}

std::vector<ResolvedAddress> get_ips_from_dns_by_family(const std::string& host, int family,
                                                        unsigned long long timeout,
                                                        const kivo::libcommon::StopSignal* stop) {
    if (is_literal(host, family)) {
        return {{family, host}};
    }
    // An address of the other family names no host: a query for it as a name would only
    // wait on DNS.
    if (is_literal(host, family == AF_INET ? AF_INET6 : AF_INET)) {
        return {};
    }
    std::vector<ResolvedAddress> list;
    ResolverForTesting resolver;
    {
        auto& seams = test_seams();
        const std::lock_guard lock(seams.mutex);
        resolver = seams.resolver;
    }
    if (resolver) {
        list = resolver(host, family);
    } else {
        [[maybe_unused]] const kivo::libcommon::KIVOGlobalInitializers initialised;
        ares_channel channel = nullptr;
        if (!apply_test_settings(&channel)) {
            return {};
        }
        const auto deadline = SteadyClock::now() + look_up_limit(timeout);
        ares_gethostbyname(channel, host.c_str(), family, &AresHelper::ares_static_callback, &list);
        drive_channel(channel, deadline, stop);
        // Ends a query that is still pending; its callback adds nothing.
        ares_destroy(channel);
    }
    shuffle_addresses(list);
    return list;
}

std::vector<ResolvedAddress> get_ips_from_dns(const std::string& host, unsigned long long timeout,
                                              const kivo::libcommon::StopSignal* stop) {
    auto v4 = get_ips_from_dns_by_family(host, AF_INET, timeout, stop);
    auto v6 = get_ips_from_dns_by_family(host, AF_INET6, timeout, stop);
    v6.insert(v6.end(), std::make_move_iterator(v4.begin()), std::make_move_iterator(v4.end()));
    return v6;
}

ResolvedAddress host2ip(const std::string& host, unsigned long long timeout,
                        const kivo::libcommon::StopSignal* stop) {
    auto list = get_ips_from_dns(host, timeout, stop);
    if (list.empty()) {
        return {};
    }
    return std::move(list.front());
}

}  // namespace util
