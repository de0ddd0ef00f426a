// Look-ups through the resolver seam and a loopback DNS server, and the socket address helpers.

#include "libcommon/dns_resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <test_support/net_test_peers.h>
#include <test_support/stop_cases.h>
#include "libcommon/csocket.h"
#include "libcommon/net_address.h"
#include "libcommon/stop_signal.h"

namespace {

using util::ResolvedAddress;

class ResolverHook : public ::testing::Test {
protected:
    void TearDown() override {
        util::set_resolver_for_testing({});
        util::set_dns_settings_for_testing({});
    }
    void answer(std::vector<ResolvedAddress> v6, std::vector<ResolvedAddress> v4) {
        util::set_resolver_for_testing(
            [v6, v4](const std::string&, int family) { return family == AF_INET6 ? v6 : v4; });
    }
};

TEST_F(ResolverHook, LiteralAddressesComeBackWithoutAQuery) {
    std::vector<std::string> queried;
    util::set_resolver_for_testing([&queried](const std::string& host, int family) {
        queried.push_back(host + (family == AF_INET6 ? " AAAA" : " A"));
        return std::vector<ResolvedAddress>{};
    });
    struct Case {
        const char* host;
        int family;  // 0: both, through get_ips_from_dns
        std::vector<ResolvedAddress> expected;
    };
    const Case cases[] = {
        {"192.0.2.1", AF_INET, {{AF_INET, "192.0.2.1"}}},
        {"2001:db8::1", AF_INET6, {{AF_INET6, "2001:db8::1"}}},
        {"192.0.2.1", AF_INET6, {}},  // a literal of the other family is no address of this one
        {"2001:db8::1", AF_INET, {}},
        {"127.0.0.1", 0, {{AF_INET, "127.0.0.1"}}},
        {"::1", 0, {{AF_INET6, "::1"}}},
        {"::ffff:192.0.2.7", 0, {{AF_INET6, "::ffff:192.0.2.7"}}},
    };
    for (const auto& c : cases) {
        const auto got = c.family == 0 ? util::get_ips_from_dns(c.host, 0)
                                       : util::get_ips_from_dns_by_family(c.host, c.family, 0);
        EXPECT_EQ(got, c.expected) << c.host << " family " << c.family;
    }
    EXPECT_EQ(queried, std::vector<std::string>{}) << "a literal must not be looked up";
    EXPECT_EQ(util::host2ip("127.0.0.1", 0), (ResolvedAddress{AF_INET, "127.0.0.1"}));
    EXPECT_EQ(queried, std::vector<std::string>{});

    // A name still goes out for both families.
    util::get_ips_from_dns("name.test", 0);
    EXPECT_EQ(queried, (std::vector<std::string>{"name.test A", "name.test AAAA"}));
}

TEST_F(ResolverHook, IPv6GroupComesFirstAndEachGroupIsShuffledApart) {
    const std::vector<ResolvedAddress> v6 = {{AF_INET6, "2001:db8::1"}, {AF_INET6, "2001:db8::2"}};
    const std::vector<ResolvedAddress> v4 = {
        {AF_INET, "192.0.2.1"}, {AF_INET, "192.0.2.2"}, {AF_INET, "192.0.2.3"}};
    answer(v6, v4);
    bool v4_order_varied = false;
    std::vector<ResolvedAddress> first_v4;
    for (int round = 0; round < 40; ++round) {
        const auto list = util::get_ips_from_dns("multi.test", 0);
        ASSERT_EQ(list.size(), 5u);
        EXPECT_EQ(list[0].family, AF_INET6);
        EXPECT_EQ(list[1].family, AF_INET6);
        const std::vector<ResolvedAddress> got_v4(list.begin() + 2, list.end());
        EXPECT_TRUE(std::is_permutation(got_v4.begin(), got_v4.end(), v4.begin()));
        if (round == 0) {
            first_v4 = got_v4;
        } else if (got_v4 != first_v4) {
            v4_order_varied = true;
        }
    }
    EXPECT_TRUE(v4_order_varied) << "40 look-ups gave the IPv4 group in one order";
}

TEST_F(ResolverHook, Host2ipPrefersIPv6AndReportsNothingAsFamilyZero) {
    answer({}, {{AF_INET, "192.0.2.9"}});
    EXPECT_EQ(util::host2ip("v4only.test", 0), (ResolvedAddress{AF_INET, "192.0.2.9"}));
    answer({{AF_INET6, "2001:db8::9"}}, {{AF_INET, "192.0.2.9"}});
    EXPECT_EQ(util::host2ip("dual.test", 0), (ResolvedAddress{AF_INET6, "2001:db8::9"}));
    answer({}, {});
    EXPECT_EQ(util::host2ip("missing.test", 0), ResolvedAddress{});
}

TEST_F(ResolverHook, LocalhostResolvesFromTheHostsFile) {
    const auto list = util::get_ips_from_dns_by_family("localhost", AF_INET, 0);
    EXPECT_EQ(list, (std::vector<ResolvedAddress>{{AF_INET, "127.0.0.1"}}));
}

// c-ares against a loopback server that reads queries and never answers: the look-up gives up
// at its deadline with an empty list, in the middle of the first of the tries c-ares still has.
TEST_F(ResolverHook, UnansweredServerEndsAtTheDeadline) {
    const auto server = net_test::udp_peer();
    const auto port = net_test::local_port(server.get());
    constexpr int kTryMs = 2000;
    constexpr int kTries = 3;
    util::set_dns_settings_for_testing(
        {"127.0.0.1:" + std::to_string(port), kTryMs, kTries, std::chrono::milliseconds(300)});
    const auto start = std::chrono::steady_clock::now();
    const auto list = util::get_ips_from_dns_by_family("never.answered.test", AF_INET, 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(net_test::readable(server.get(), 0)) << "the query reached the fake server";
    EXPECT_GE(took, std::chrono::milliseconds(290));
    // Left to its tries, c-ares would wait at least all of them; half of that separates the
    // two at any load.
    EXPECT_LT(took, std::chrono::milliseconds(kTryMs * kTries / 2));
}

// A DNS server on loopback that answers every A query with 192.0.2.7, after a hostile or lossy
// beginning.
class DnsStub {
public:
    enum class Start {
        drop_first_query,      // the first query is lost
        forged_answers_first,  // ten answers with a wrong id, 3 ms apart, before each real one
    };

    explicit DnsStub(Start start) : m_start(start), m_socket(net_test::udp_peer()) {
        m_thread = std::thread([this] { serve(); });
    }
    ~DnsStub() {
        m_stop = true;
        m_thread.join();
    }
    std::string server() const {
        return "127.0.0.1:" + std::to_string(net_test::local_port(m_socket.get()));
    }
    int queries() const { return m_queries; }

private:
    void serve() {
        while (!m_stop) {
            if (!net_test::readable(m_socket.get(), 20)) {
                continue;
            }
            std::vector<std::uint8_t> query(512);
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            const ssize_t got = ::recvfrom(m_socket.get(), query.data(), query.size(), 0,
                                           reinterpret_cast<sockaddr*>(&from), &length);
            if (got < 12) {
                continue;
            }
            query.resize(static_cast<std::size_t>(got));
            if (++m_queries == 1 && m_start == Start::drop_first_query) {
                continue;
            }
            std::vector<std::uint8_t> reply = answer(query);
            if (reply.empty()) {
                continue;
            }
            if (m_start == Start::forged_answers_first) {
                std::vector<std::uint8_t> forged = reply;
                forged[0] ^= 0x5A;
                for (int i = 0; i < 10; ++i) {
                    net_test::send_to(m_socket.get(), from, forged);
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                }
            }
            net_test::send_to(m_socket.get(), from, reply);
        }
    }

    // The header and question of the query, then one A record pointing back at the name.
    static std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& query) {
        std::size_t end = 12;
        while (end < query.size() && query[end] != 0) {
            end += query[end] + 1u;
        }
        end += 5;  // the root label, type and class
        if (end > query.size()) {
            return {};
        }
        std::vector<std::uint8_t> reply(query.begin(), query.begin() + static_cast<long>(end));
        reply[2] = 0x81;  // a response, recursion desired
        reply[3] = 0x80;  // recursion available, no error
        reply[4] = 0;
        reply[5] = 1;
        reply[6] = 0;
        reply[7] = 1;
        std::fill(reply.begin() + 8, reply.begin() + 12, 0);
        const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 7};
        reply.insert(reply.end(), std::begin(record), std::end(record));
        return reply;
    }

    Start m_start;
    net_test::Fd m_socket;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_queries{0};
    std::thread m_thread;
};

// Neither a lost first query nor a burst of forged answers may end the look-up before c-ares
// has had its retry and its real answer.
TEST_F(ResolverHook, LostQueryAndForgedAnswersStillResolve) {
    struct Case {
        const char* comment;
        DnsStub::Start start;
        int queries;  // that reached the stub
        // Long enough that a stub slowed by a busy machine still answers the try it is given:
        // the lost query's retry comes after one time-out, and the forged burst takes 30 ms.
        int timeout_ms;
    };
    const Case cases[] = {
        {"first query lost: the retry is answered", DnsStub::Start::drop_first_query, 2, 300},
        {"forged answers are dropped one by one", DnsStub::Start::forged_answers_first, 1, 1500},
    };
    // A look-up that kept waiting once its answer was in would end only here.
    constexpr std::chrono::seconds kDeadline{8};
    for (const Case& c : cases) {
        for (int round = 0; round < 5; ++round) {
            const DnsStub stub(c.start);
            util::set_dns_settings_for_testing({stub.server(), c.timeout_ms, 3, kDeadline});
            const auto start = std::chrono::steady_clock::now();
            const auto list = util::get_ips_from_dns_by_family("stub.test", AF_INET, 0);
            EXPECT_EQ(list, (std::vector<ResolvedAddress>{{AF_INET, "192.0.2.7"}})) << c.comment;
            EXPECT_EQ(stub.queries(), c.queries) << c.comment;
            EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadline / 2) << c.comment;
        }
    }
}

TEST_F(ResolverHook, StopRequestEndsALookUpAtOnce) {
    const auto server = net_test::udp_peer();
    const auto port = net_test::local_port(server.get());
    // Unstopped, each family's look-up would wait for the whole of this.
    constexpr std::chrono::seconds kDeadline{10};
    util::set_dns_settings_for_testing({"127.0.0.1:" + std::to_string(port), 5000, 4, kDeadline});
    kivo::libcommon::StopSignal stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.request();
    });
    const auto start = std::chrono::steady_clock::now();
    const auto list = util::get_ips_from_dns("never.answered.test", 0, &stop);
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_TRUE(list.empty());
    EXPECT_LT(took, kDeadline / 2);
}

// The first-address look-ups take a stop request too.
TEST_F(ResolverHook, StopRequestEndsAFirstAddressLookUp) {
    const auto server = net_test::udp_peer();
    const auto port = net_test::local_port(server.get());
    util::set_dns_settings_for_testing({"127.0.0.1:" + std::to_string(port), 5000, 4});
    stop_cases::expect_stop_ends_wait(
        [](const kivo::libcommon::StopSignal& stop) {
            EXPECT_EQ(csocket::resolve("never.answered.test", &stop), ResolvedAddress{});
        },
        stop_cases::WaitKind::condition);
}

sockaddr_storage storage_of(const ResolvedAddress& address, unsigned short port) {
    sockaddr_storage s{};
    EXPECT_EQ(util::configure_endpoint_address(&s, address, port), 1) << address.address;
    return s;
}

TEST(NetAddress, EndpointAddressesPrintAndCompareByAddressOnly) {
    struct Case {
        ResolvedAddress address;
        unsigned short port;
        const char* printed;
    };
    const Case cases[] = {
        {{AF_INET, "192.0.2.7"}, 19788, "192.0.2.7"},             // IPv4
        {{AF_INET6, "2001:db8::7"}, 8099, "2001:db8::7"},         // IPv6
        {{AF_INET6, "::ffff:192.0.2.7"}, 1, "::ffff:192.0.2.7"},  // mapped: mixed form
    };
    for (const auto& c : cases) {
        const auto s = storage_of(c.address, c.port);
        EXPECT_EQ(util::get_printable_address_from_socket(&s), c.printed);
        EXPECT_EQ(util::get_printable_port_from_socket(&s), c.port);
        const auto other_port = storage_of(c.address, static_cast<unsigned short>(c.port + 1));
        EXPECT_TRUE(util::are_addresses_same(&s, &other_port)) << "ports are not compared";
    }
    const auto a = storage_of({AF_INET, "192.0.2.7"}, 1);
    const auto b = storage_of({AF_INET, "192.0.2.8"}, 1);
    EXPECT_FALSE(util::are_addresses_same(&a, &b));
    const auto v6 = storage_of({AF_INET6, "::ffff:192.0.2.7"}, 1);
    EXPECT_FALSE(util::are_addresses_same(&a, &v6)) << "another family is another address";

    sockaddr_storage bad{};
    EXPECT_EQ(util::configure_endpoint_address(&bad, {AF_INET, "not-an-address"}, 1), 0);

    sockaddr_storage unix_socket{};
    unix_socket.ss_family = AF_UNIX;
    EXPECT_EQ(util::get_printable_address_from_socket(&unix_socket), "");
    EXPECT_EQ(util::get_printable_port_from_socket(&unix_socket), 0);
    EXPECT_FALSE(util::are_addresses_same(&unix_socket, &unix_socket));
}

TEST(NetAddress, MappedIPv4Extraction) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"::ffff:192.0.2.7", "192.0.2.7"},  // mixed form
        {"::ffff:c000:207", "192.0.2.7"},   // hexadecimal form of the same address
        {"2001:db8::1", ""},                // not mapped
        {"192.0.2.7", ""},                  // plain IPv4 is no IPv6 text
        {"no address", ""},                 // junk
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::get_ipv4_from_mapped_ipv6(c.text), c.expected) << c.text;
    }
}

TEST(NetAddress, ByteOrderAndIPv6Probe) {
    static_assert(util::util_htons(0x1234) == 0x3412);
    static_assert(util::util_ntohs(0x3412) == 0x1234);
    EXPECT_EQ(util::check_if_ipv6_available(), net_test::tcp_listener(AF_INET6).get() >= 0);
}

}  // namespace
