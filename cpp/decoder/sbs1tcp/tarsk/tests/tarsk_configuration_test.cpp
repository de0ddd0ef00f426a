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
#include <test_support/loopback_http_server.h>
#include "fake_feed_service.h"

namespace {

using namespace std::chrono_literals;
using kivo::tarsk::TarskConfiguration;
using kivo::tarsk::TarskConfigurationNetwork;
using testing::HasSubstr;

constexpr const char* kKey = "ABCDEFGHIJKLMNOP";

// An enabled answer that sets every id, for the rows that must leave it in place.
constexpr const char* kEarlier =
    R"({"enabled":1,"sent_current_month_bytes":0,"limit_month_megabytes":5,)"
    R"("legacy_radar_id":7,"radar_id":8,"endpoint_host":"earlier.test","endpoint_port":1})";
const TarskConfigurationNetwork kEarlierEndpoint{"earlier.test", 1};

struct Configured {
    std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
    kivo::libcommon::StopSignal stop;
    TarskConfiguration config;

    explicit Configured(const std::string& key = kKey, std::chrono::seconds period = 3600s,
                        std::chrono::steady_clock::duration second = 1s)
        : config(key, period, fake_feed_service(http), stop, second) {}
};

std::string fetch_logged(TarskConfiguration& config) {
    StdoutCapture capture;
    config.fetch_config();
    std::fflush(stdout);
    return capture.text();
}

TEST(TarskConfiguration, AnswersApplyTheEnableRule) {
    struct Row {
        const char* what;
        kivo::libcommon::HttpResponse answer;
        bool enabled;
        const char* logged;  // empty: nothing
        TarskConfigurationNetwork endpoint;
        std::uint32_t legacy_radar_id;
        std::uint64_t radar_id;
    };
    const auto ok = [](const char* body) { return FakeHttpClient::ok(body); };
    const std::vector<Row> rows = {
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
        {"malformed numbers count as missing",
         ok(R"({"enabled":1,"limit_month_megabytes":1,"legacy_radar_id":99999999999,)"
            R"("radar_id":"-3","endpoint_host":"feed.test","endpoint_port":"42x"})"),
         false,
         "Got host: feed.test and port: 0\n",
         {"feed.test", 0},
         0,
         0},
        {"a malformed enabled flag disables", ok(R"({"enabled":"yes"})"), false, "is disabled\n",
         kEarlierEndpoint, 7, 8},
        {"a malformed budget disables silently",
         ok(R"({"enabled":1,"limit_month_megabytes":-1,"endpoint_host":"h","endpoint_port":1})"),
         false, "", kEarlierEndpoint, 7, 8},
        {"an object where a number belongs", ok(R"({"enabled":{"a":1},"limit_month_megabytes":1})"),
         false, "is disabled\n", kEarlierEndpoint, 7, 8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Configured c;
        c.http->answer(FakeHttpClient::ok(kEarlier));
        c.config.fetch_config();
        ASSERT_TRUE(c.config.is_enabled());
        c.http->answer(row.answer);
        const std::string logged = fetch_logged(c.config);
        EXPECT_EQ(c.config.is_enabled(), row.enabled);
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
    EXPECT_FLOAT_EQ(c.config.get_place().longitude, -0.25F);
    EXPECT_FLOAT_EQ(c.config.get_place().altitude, 0.0F);
    EXPECT_FLOAT_EQ(c.config.get_place().max_airborne_range, 350.0F);

    c.http->answer(FakeHttpClient::ok(
        R"({"enabled":1,"limit_month_megabytes":1,"enable_spare_updates":2,)"
        R"("max_airborne_range":200,"endpoint_host":"feed.test","endpoint_port":4242})"));
    c.config.fetch_config();
    EXPECT_FALSE(c.config.is_spare_updates_enabled()) << "only exactly 1 means true";
    EXPECT_FLOAT_EQ(c.config.get_place().max_airborne_range, 200.0F);
}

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
    Configured zero(kKey, 0s, 1ms);
    EXPECT_EQ(zero.config.refresh_period(), 60ms) << "a zero period must not spin";

    std::atomic<int> callbacks{0};
    zero.http->answer(FakeHttpClient::ok(kEarlier));
    zero.http->fallback = FakeHttpClient::unreachable();
    zero.config.set_refresh_callback([&] { ++callbacks; });
    StdoutCapture capture;
    zero.config.initialize();
    EXPECT_EQ(zero.http->fetches().size(), 1U) << "the first fetch runs on the caller's thread";
    EXPECT_TRUE(zero.config.is_enabled());
    ASSERT_TRUE(eventually([&] { return callbacks.load() >= 2; }));
    zero.config.terminate();
    zero.config.terminate();
    const int after_stop = callbacks.load();
    EXPECT_GE(zero.http->fetches().size(), 3U);
    EXPECT_TRUE(zero.config.is_enabled()) << "failed refreshes keep the feed enabled";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(callbacks.load(), after_stop);
    EXPECT_THAT(capture.until("refreshing"),
                HasSubstr("[i]PacketSenderConfiguration::on_periodic_refresh: refreshing "
                          "configuration\n"));
}

// The real client against a loopback service that answers the first request at once and every
// later one only after 20 seconds.
struct SlowService {
    std::atomic<int> requests{0};
    LoopbackHttpServer server{[this](const LoopbackHttpServer::Request&) {
        LoopbackHttpServer::Reply reply = LoopbackHttpServer::answer(200, kEarlier);
        if (requests++ > 0) {
            reply.delay = 20s;
        }
        return reply;
    }};
    kivo::tarsk::FeedService service() const {
        kivo::tarsk::FeedService s = kivo::tarsk::https_feed_service("unused");
        const std::string url = server.url("");
        s.base_url = url;
        return s;
    }
};

TEST(TarskConfiguration, StopRequestEndsAFetchUnderWay) {
    SlowService slow;
    kivo::libcommon::StopSignal stop;
    TarskConfiguration config(kKey, 3600s, slow.service(), stop);
    config.fetch_config();
    ASSERT_TRUE(config.is_enabled());
    std::thread stopper([&] {
        eventually([&] { return slow.requests.load() == 2; });
        stop.request();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THAT(fetch_logged(config), HasSubstr("Unable to fetch configuration"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(config.is_enabled());
    stopper.join();
}

TEST(TarskConfiguration, TerminateEndsARefreshUnderWay) {
    SlowService slow;
    const kivo::libcommon::StopSignal stop;
    TarskConfiguration config(kKey, 60s, slow.service(), stop, 1ms);
    config.initialize();
    ASSERT_TRUE(eventually([&] { return slow.requests.load() == 2; }));
    const auto started = std::chrono::steady_clock::now();
    config.terminate();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(TarskConfiguration, TerminateWithoutInitializeReturns) {
    Configured c;
    c.config.terminate();
    c.config.terminate();
}

}  // namespace
