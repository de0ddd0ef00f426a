// The tarsk configuration: its answers' enable rule and bounds, the request, the refresh thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tarsk/tarsk_configuration.h>

#include <test_support/capture_stdout.h>
#include <test_support/eventually.h>
#include <test_support/fake_feed_service.h>
#include <test_support/loopback_http_server.h>

namespace {

using test_support::eventually;

using namespace std::chrono_literals;
using kivo::tarsk::TarskConfiguration;
using kivo::tarsk::TarskConfigurationNetwork;
using testing::HasSubstr;

constexpr const char* kKey = "ABCDEFGHIJKLMNOP";

// An enabled answer that sets every id, for the rows that must leave it in place.
constexpr const char* kEarlier =
    R"({"enabled":1,"sent_current_month_bytes":0,"limit_month_megabytes":5,)"
    R"("legacy_radar_id":7,"radar_id":8,"endpoint_host":"earlier.test","endpoint_port":1})";
// Must name the same host and port as kEarlier, since rows that expect the state to be kept
// compare against it.
const TarskConfigurationNetwork kEarlierEndpoint{"earlier.test", 1};

// In bytes, 65536, and inclusive: an answer of exactly this size is applied, a longer one is
// refused.
constexpr std::size_t kAnswerBound = 64 * 1024;

// 253 characters: four labels of 63, 63, 63 and 61.
const std::string kLongestHost = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                 std::string(63, 'c') + "." + std::string(61, 'd');

// An answer that enables the feed at feed.test:4242, with `first` ahead of its members: a
// member named twice is read where it first stands.
kivo::libcommon::HttpResponse enabled_with(const std::string& first) {
    // `first` has to be one or more whole members without a trailing comma. The comma is added
    // here, so an empty `first` would give broken JSON.
    return FakeHttpClient::ok(
        "{" + first +
        R"(,"enabled":1,"limit_month_megabytes":1,"endpoint_host":"feed.test",)"
        R"("endpoint_port":4242})");
}

// Members are built in the order they are declared, so `config`, which is made from the other
// three, has to stay last; it is then also destroyed first. `http` is shared with the feed
// service, which lets a test queue answers and read back the requests.
struct Configured {
    std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
    kivo::libcommon::StopSignal stop;
    ShortSecondClock clock;
    TarskConfiguration config;

    // `second` is how long one second of the configuration's clock lasts in real time. A period of
    // 3600 s with a second of 1 ms becomes 3600 ms.
    explicit Configured(const std::string& key = kKey, std::chrono::seconds period = 3600s,
                        std::chrono::milliseconds second = 1s)
        : clock(second), config(key, period, fake_feed_service(http), stop, clock) {}
};

// The capture has to start before the fetch, and the flush has to come before the text is read, or
// output still sitting in the stdio buffer would be missed.
std::string fetch_logged(TarskConfiguration& config) {
    StdoutCapture capture;
    config.fetch_config();
    std::fflush(stdout);
    return capture.text();
}

// Every row starts from the enabled state of kEarlier, with ids 7 and 8, and then gets its own
// answer. A row that expects 7 and 8 therefore shows that the answer left the stored values alone.
// A row that expects 0 shows that an applied answer resets an id it does not name, rather than
// keeping the earlier one.
TEST(TarskConfiguration, AnswersApplyTheEnableRule) {
    struct Row {
        std::string what;
        // A transport failure and an error page differ here: the 502 page arrives with CURLE_OK,
        // so it is reported as a parsing failure and not as a failed fetch. Both leave the state
        // as it was.
        kivo::libcommon::HttpResponse answer;
        // The state after the second answer. True does not mean that the answer was applied,
        // because a refused one leaves the earlier feed enabled.
        bool enabled;
        const char* logged;  // empty: nothing
        // A wrong endpoint is stored even though it disables the feed, so those rows expect the
        // new host and port, while an answer turned down for its budget or by the service leaves
        // the earlier endpoint.
        TarskConfigurationNetwork endpoint;
        std::uint32_t legacy_radar_id;
        std::uint64_t radar_id;
    };
    const auto ok = [](const char* body) { return FakeHttpClient::ok(body); };
    // The feed needs the bytes sent to be strictly below the budget. One megabyte is 1048576
    // bytes, so 1048575 sent passes and 1048576 does not. A missing budget acts as 0, which
    // nothing is below. The budget of 17592186044416 MB is 2^44, and times 2^20 that is 2^64,
    // which would wrap to 0 in 64 bits and wrongly disable the feed if it were multiplied without
    // a check.
    std::vector<Row> rows = {
        {"within the budget",
         ok(R"({"enabled":1,"sent_current_month_bytes":0,"limit_month_megabytes":1,)"
            R"("legacy_radar_id":305419896,"radar_id":18446744073709551615,)"
            R"("endpoint_host":"feed.test","endpoint_port":4242})"),
         true,
         "",
         {"feed.test", 4242},
         305419896,
         18446744073709551615ULL},
        {"one byte below the budget",
         ok(R"({"enabled":1,"sent_current_month_bytes":1048575,"limit_month_megabytes":1,)"
            R"("endpoint_host":"feed.test","endpoint_port":4242})"),
         true,
         "",
         {"feed.test", 4242},
         0,
         0},
        {"budget used up: silent, the rest kept",
         ok(R"({"enabled":1,"sent_current_month_bytes":1048576,"limit_month_megabytes":1,)"
            R"("endpoint_host":"feed.test","endpoint_port":4242})"),
         false, "", kEarlierEndpoint, 7, 8},
        {"no budget: silent",
         ok(R"({"enabled":1,"endpoint_host":"feed.test","endpoint_port":4242})"), false, "",
         kEarlierEndpoint, 7, 8},
        {"a budget too large for 64 bits cannot be used up",
         ok(R"({"enabled":1,"sent_current_month_bytes":5,"limit_month_megabytes":17592186044416,)"
            R"("endpoint_host":"feed.test","endpoint_port":4242})"),
         true,
         "",
         {"feed.test", 4242},
         0,
         0},
        {"port cut to 16 bits gives 0: stored, but disabled",
         ok(R"({"enabled":1,"limit_month_megabytes":1,"legacy_radar_id":9,)"
            R"("endpoint_host":"feed.test","endpoint_port":65536})"),
         false,
         "Wrong config specified. Got host: feed.test and port: 0\n",
         {"feed.test", 0},
         9,
         0},
        {"no host",
         ok(R"({"enabled":1,"limit_month_megabytes":1,"endpoint_port":4242})"),
         false,
         "Wrong config specified. Got host:  and port: 4242\n",
         {"", 4242},
         0,
         0},
        {"disabled by the service: ids and endpoint kept",
         ok(R"({"enabled":0,"legacy_radar_id":9,"endpoint_host":"feed.test","endpoint_port":2})"),
         false, "Tarsk configuration for this receiver is disabled\n", kEarlierEndpoint, 7, 8},
        {"transport failure: an enabled feed stays enabled", FakeHttpClient::unreachable(), true,
         "[e]PacketSenderConfiguration::fetch_config(): Unable to fetch configuration for tarsk "
         "receiver\n",
         kEarlierEndpoint, 7, 8},
        {"an error page is no JSON: state kept",
         {CURLE_OK, 502, "<html>bad gateway</html>"},
         true,
         "[e]PacketSenderConfiguration::fetch_config(): Unable to parse jsoned response\n",
         kEarlierEndpoint,
         7,
         8},
        {"an empty document: state kept", ok("{}"), true, "Unable to parse jsoned response\n",
         kEarlierEndpoint, 7, 8},
        {"digits as strings read as numbers",
         ok(R"({"enabled":"1","sent_current_month_bytes":"0","limit_month_megabytes":"1",)"
            R"("legacy_radar_id":"12","endpoint_host":"feed.test","endpoint_port":"4242"})"),
         true,
         "",
         {"feed.test", 4242},
         12,
         0},
        {"blanks around a number are allowed",
         ok(R"({"enabled":"1 ","limit_month_megabytes":" 1","endpoint_host":"feed.test",)"
            R"("endpoint_port":"4242 "})"),
         true,
         "",
         {"feed.test", 4242},
         0,
         0},
        {"the longest host name", enabled_with(R"("endpoint_host":")" + kLongestHost + "\""), true,
         "", TarskConfigurationNetwork{kLongestHost, 4242}, 0, 0},
        {"a port past 16 bits names no port, not another one",
         enabled_with(R"("endpoint_port":65537)"), false,
         "Wrong config specified. Got host: feed.test and port: 0\n",
         TarskConfigurationNetwork{"feed.test", 0}, 0, 0},
    };
    // Each breaks one bound: the answer is malformed and changes nothing, never a silent off.
    const std::string malformed[] = {
        R"("enabled":"1.0")",
        R"("enabled":"yes")",
        R"("enabled":"1x")",
        R"("enabled":{"a":1})",
        R"("limit_month_megabytes":-1)",
        R"("sent_current_month_bytes":"1e3")",
        R"("legacy_radar_id":4294967296)",
        R"("radar_id":"-3")",
        R"("radar_id":18446744073709551616)",
        R"("endpoint_port":"42x")",
        R"("enable_spare_updates":"on")",
        R"("latitude":"51.4N")",
        R"("endpoint_host":"feed.test\nkivokey=FORGED")",
        R"("endpoint_host":")" + kLongestHost + "x\"",
        R"("pad":")" + std::string(kAnswerBound, 'x') + "\"",
    };
    // The overlong host has 254 characters, but its last label grows only from 61 to 62, within
    // the 63 allowed for a label, so it is the total length that breaks the bound.
    for (const std::string& member : malformed) {
        // The name is cut to 40 characters because the padded member alone is longer than 64 KiB
        // and would flood the trace of a failed row.
        rows.push_back({member.substr(0, 40), enabled_with(member), true,
                        "[e]PacketSenderConfiguration::fetch_config(): Unable to parse jsoned "
                        "response\n",
                        kEarlierEndpoint, 7, 8});
    }
    // The answer's bound itself: 64 KiB is still an answer.
    std::string at_bound = R"({"pad":")";
    const std::string rest =
        R"(","enabled":1,"limit_month_megabytes":1,"endpoint_host":"feed.test","endpoint_port":4242})";
    // The size is taken before anything is appended. The opening is 8 characters, so the filler is
    // 65536 - 8 - rest.size(), and the whole comes to exactly 65536 bytes.
    at_bound += std::string(kAnswerBound - at_bound.size() - rest.size(), 'x') + rest;
    rows.push_back(
        {"answer of 64 KiB", FakeHttpClient::ok(at_bound), true, "", {"feed.test", 4242}, 0, 0});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Configured c;
        c.http->answer(FakeHttpClient::ok(kEarlier));
        c.config.fetch_config();
        // Without this, a row that expects the feed to stay enabled would prove nothing about
        // keeping the state.
        ASSERT_TRUE(c.config.is_enabled());
        c.http->answer(row.answer);
        const std::string logged = fetch_logged(c.config);
        EXPECT_EQ(c.config.is_enabled(), row.enabled);
        // A silent row needs its own check, since every string contains the empty one and
        // HasSubstr("") would accept any output.
        if (*row.logged == '\0') {
            EXPECT_EQ(logged, "");
        } else {
            EXPECT_THAT(logged, HasSubstr(row.logged));
        }
        EXPECT_EQ(c.config.get_network_endpoint(), row.endpoint);
        EXPECT_EQ(c.config.get_legacy_radar_id(), row.legacy_radar_id);
        EXPECT_EQ(c.config.get_radar_id(), row.radar_id);
    }
}

TEST(TarskConfiguration, StoredValuesAndTheirDefaults) {
    Configured c;
    c.http->answer(FakeHttpClient::ok(
        R"({"enabled":1,"limit_month_megabytes":1,"enable_spare_updates":1,"latitude":"51.5",)"
        R"("longitude":-0.25,"endpoint_host":"feed.test","endpoint_port":4242})"));
    c.config.fetch_config();
    EXPECT_TRUE(c.config.is_spare_updates_enabled());
    EXPECT_FLOAT_EQ(c.config.get_place().latitude, 51.5F);
    // The latitude comes as a string and the longitude as a number; both forms are read. The
    // altitude and the range are not in the answer and show their defaults.
    EXPECT_FLOAT_EQ(c.config.get_place().longitude, -0.25F);
    EXPECT_FLOAT_EQ(c.config.get_place().altitude, 0.0F);
    EXPECT_FLOAT_EQ(c.config.get_place().max_airborne_range, 350.0F);

    // A value of 2 is a valid number, so this answer is applied and the flag turns false. That
    // differs from "on", which makes the whole answer malformed.
    c.http->answer(FakeHttpClient::ok(
        R"({"enabled":1,"limit_month_megabytes":1,"enable_spare_updates":2,)"
        R"("max_airborne_range":200,"endpoint_host":"feed.test","endpoint_port":4242})"));
    c.config.fetch_config();
    EXPECT_FALSE(c.config.is_spare_updates_enabled()) << "only exactly 1 means true";
    EXPECT_FLOAT_EQ(c.config.get_place().max_airborne_range, 200.0F);
}

// Left as it is, the & would end the key parameter and the # would start a fragment, cutting the
// key short. The space becomes %20, not a plus sign. No answer is queued, as only the requested
// address matters.
TEST(TarskConfiguration, RequestCarriesTheKeyEncoded) {
    Configured c("AB&C D#E%");
    c.config.fetch_config();
    EXPECT_EQ(c.http->fetches(),
              std::vector<std::string>{"https://feed.test/tarsk_feeder.php?key=AB%26C%20D%23E%25"});
}

TEST(TarskConfiguration, EmptyKeyDisablesWithoutARequest) {
    Configured c("");
    c.config.initialize();
    EXPECT_FALSE(c.config.is_enabled());
    c.config.fetch_config();
    EXPECT_TRUE(c.http->fetches().empty());
}

TEST(TarskConfiguration, ClientThatCannotBeMadeIsAFailedFetch) {
    kivo::tarsk::FeedService service;
    service.base_url = "https://feed.test";
    // The exception must not leave fetch_config(). It has to end as a failed fetch, and as no
    // answer came before it, the feed stays disabled.
    service.make_client = [](const kivo::libcommon::StopSignal&)
        -> std::unique_ptr<kivo::libcommon::ISimpleHttpClient> {
        throw std::runtime_error("no handle");
    };
    const kivo::libcommon::StopSignal stop;
    TarskConfiguration config(kKey, 3600s, service, stop);
    EXPECT_THAT(fetch_logged(config), HasSubstr("Unable to fetch configuration"));
    EXPECT_FALSE(config.is_enabled());
}

TEST(TarskConfiguration, RefreshesOnItsThreadAndCallsBackAfterEveryFetch) {
    // One second lasts a millisecond: a refresh every 60 ms.
    Configured c(kKey, 3600s, 1ms);
    EXPECT_EQ(c.config.refresh_period(), 3600ms);
    // A period of 0 s is raised to 60 s, which lasts 60 ms on this clock.
    Configured zero(kKey, 0s, 1ms);
    EXPECT_EQ(zero.config.refresh_period(), 60ms) << "a zero period must not spin";

    std::atomic<int> callbacks{0};
    // Only the first fetch gets an answer that enables the feed; the refreshes after it fail, so
    // they can show that a failure does not switch it off.
    zero.http->answer(FakeHttpClient::ok(kEarlier));
    zero.http->fallback = FakeHttpClient::unreachable();
    zero.config.set_refresh_callback([&] { ++callbacks; });
    StdoutCapture capture;
    zero.config.initialize();
    EXPECT_EQ(zero.http->fetches().size(), 1U) << "the first fetch runs on the caller's thread";
    EXPECT_TRUE(zero.config.is_enabled());
    ASSERT_TRUE(eventually([&] { return callbacks.load() >= 2; }));
    // The second call checks that stopping twice does no harm.
    zero.config.terminate();
    zero.config.terminate();
    const int after_stop = callbacks.load();
    EXPECT_GE(zero.http->fetches().size(), 3U);
    EXPECT_TRUE(zero.config.is_enabled()) << "failed refreshes keep the feed enabled";
    // Longer than the 60 ms period, so a refresh thread still running would call back again and
    // change the count.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(callbacks.load(), after_stop);
    EXPECT_THAT(capture.until("refreshing"),
                HasSubstr("[i]PacketSenderConfiguration::on_periodic_refresh: refreshing "
                          "configuration\n"));
}

// The real client against a loopback service that answers the first request at once and every
// later one only after 20 seconds.
struct SlowService {
    // Atomic because the server's handler and the test thread both use it. It stands before the
    // server so that it is built first and outlives the handler.
    std::atomic<int> requests{0};
    LoopbackHttpServer server{[this](const LoopbackHttpServer::Request&) {
        LoopbackHttpServer::Reply reply = LoopbackHttpServer::answer(200, kEarlier);
        // The old value is compared: the first request sees 0 and is answered at once, the second
        // sees 1 and gets the delay.
        if (requests++ > 0) {
            reply.delay = 20s;
        }
        return reply;
    }};
    // Keeps the real client and replaces only the base address, so the host name given here is
    // never asked.
    kivo::tarsk::FeedService service() const {
        kivo::tarsk::FeedService s = kivo::tarsk::https_feed_service("unused");
        const std::string url = server.url("");
        s.base_url = url;
        return s;
    }
};

// The real client stops reading at 64 KiB: an endless answer is a failed fetch, not memory.
TEST(TarskConfiguration, ClientStopsReadingPast64KiB) {
    std::atomic<int> requests{0};
    LoopbackHttpServer server([&](const LoopbackHttpServer::Request&) {
        // With its wrapping the answer is 8 + 65536 + 2 = 65546 bytes, 10 over the bound. The log
        // then has to report a failed fetch, not a parsing failure, which shows that the client
        // itself gave up.
        const std::string padded = R"({"pad":")" + std::string(kAnswerBound, 'x') + "\"}";
        return LoopbackHttpServer::answer(200, requests++ == 0 ? std::string(kEarlier) : padded);
    });
    kivo::tarsk::FeedService service = kivo::tarsk::https_feed_service("unused");
    service.base_url = server.url("");
    const kivo::libcommon::StopSignal stop;
    TarskConfiguration config(kKey, 3600s, service, stop);
    config.fetch_config();
    ASSERT_TRUE(config.is_enabled());
    EXPECT_THAT(fetch_logged(config), HasSubstr("Unable to fetch configuration"));
    EXPECT_TRUE(config.is_enabled());
    EXPECT_EQ(config.get_network_endpoint(), kEarlierEndpoint);
}

TEST(TarskConfiguration, StopRequestEndsAFetchUnderWay) {
    SlowService slow;
    kivo::libcommon::StopSignal stop;
    TarskConfiguration config(kKey, 3600s, slow.service(), stop);
    config.fetch_config();
    ASSERT_TRUE(config.is_enabled());
    // Waits for the second request to reach the server, so that the stop meets a fetch under way
    // and not one yet to start.
    std::thread stopper([&] {
        eventually([&] { return slow.requests.load() == 2; });
        stop.request();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THAT(fetch_logged(config), HasSubstr("Unable to fetch configuration"));
    // Well below the 20 s the server would take, so only a fetch that was broken off can pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(config.is_enabled());
    // A thread that is still joinable when destroyed ends the process.
    stopper.join();
}

TEST(TarskConfiguration, TerminateEndsARefreshUnderWay) {
    SlowService slow;
    const kivo::libcommon::StopSignal stop;
    TarskConfiguration config(kKey, 60s, slow.service(), stop, ShortSecondClock(1ms));
    config.initialize();
    // The first request is the one initialize() makes, the second is the refresh about 60 ms
    // later, which is now waiting for its delayed answer.
    ASSERT_TRUE(eventually([&] { return slow.requests.load() == 2; }));
    const auto started = std::chrono::steady_clock::now();
    config.terminate();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(TarskConfiguration, TerminateWithoutInitializeLeavesItUsable) {
    Configured c(kKey, 3600s, 1ms);
    // Stopping before any start must not leave a lasting stop behind, or the initialize() below
    // would neither fetch nor refresh.
    c.config.terminate();
    c.config.terminate();
    EXPECT_TRUE(c.http->fetches().empty());
    c.http->answer(FakeHttpClient::ok(kEarlier));
    const StdoutCapture capture;
    c.config.initialize();
    EXPECT_EQ(c.http->fetches().size(), 1U);
    EXPECT_TRUE(c.config.is_enabled());
    const auto started = std::chrono::steady_clock::now();
    c.config.terminate();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the refresh thread ends";
}

}  // namespace
