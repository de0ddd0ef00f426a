// The hourly tarsk statistics report: when it is due, what it counts and its retries.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tarsk/feed_service.h>
#include <tarsk/tarsk_configuration.h>
#include <tarsk/tarsk_statistics.h>

#include <test_support/eventually.h>
#include <test_support/fake_feed_service.h>
#include <test_support/loopback_http_server.h>

namespace {

using test_support::eventually;

using namespace std::chrono_literals;
using kivo::tarsk::TarskConfiguration;
using kivo::tarsk::TarskStatistics;

// Drives TarskStatistics with a clock the tests advance by hand and a scripted HTTP client, and
// checks the requests that come out. The fixture fetches the configuration once while it is built;
// a test then creates the statistics, advances the clock and calls update_stats with byte counts.
// Requests go out apart from that call, so the tests poll for them before looking at their text or
// number. The last test leaves the fixture aside and uses a loopback server, because it checks how
// large an answer may be.
struct StatisticsFixture {
    std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
    kivo::libcommon::StopSignal stop;
    std::shared_ptr<TarskConfiguration> config;
    FakeSteadyClock clock;

    StatisticsFixture() {
        config = std::make_shared<TarskConfiguration>("ABCDEFGHIJKLMNOP", 3600s,
                                                      fake_feed_service(http), stop);
        // The answer has to be queued before fetch_config asks for it. The radar_id is the largest
        // unsigned 64-bit value, so a signed or narrower type on the way to full_id would show up
        // in the URL.
        http->answer(FakeHttpClient::ok(
            R"({"enabled":1,"limit_month_megabytes":1,"radar_id":18446744073709551615,)"
            R"("endpoint_host":"feed.test","endpoint_port":4242})"));
        config->fetch_config();
    }

    TarskStatistics::Options options(std::chrono::steady_clock::duration pause) {
        TarskStatistics::Options o;
        o.pause_after_failure = pause;
        return o;
    }

    // The statistics requests, without the configuration's own fetch.
    std::vector<std::string> reports() const {
        std::vector<std::string> all = http->fetches();
        // Erasing from an empty vector is undefined, so this relies on the constructor's fetch
        // having been recorded first.
        all.erase(all.begin());
        return all;
    }
};

TEST(TarskStatistics, ReportsOnlyMoreThanAnHourAfterTheLastWithTheDueDatagramCounted) {
    StatisticsFixture f;
    TarskStatistics stats(f.config, f.stop, {&f.clock}, f.options(1s));
    // The period runs from the construction of the statistics, so two advances of 1800 s land
    // exactly on the hour.
    f.clock.advance(1800s);
    stats.update_stats(100);
    f.clock.advance(1800s);
    stats.update_stats(200);  // exactly 3600 s: not yet
    f.clock.advance(1ns);
    // The call that finds the report due adds its own bytes first: 100 + 200 + 300 = 600.
    stats.update_stats(300);
    ASSERT_TRUE(eventually([&] { return f.reports().size() == 1; }));
    EXPECT_EQ(f.reports()[0],
              "https://feed.test/tarsk_stats.php?full_id=18446744073709551615&data_sent=600");

    // The next period counts from that report, and starts from 0.
    f.clock.advance(3600s);
    // Exactly 3600 s after the last report is again not due, so the 5 is kept and goes out with
    // the 7 as 12.
    stats.update_stats(5);
    f.clock.advance(1s);
    stats.update_stats(7);
    ASSERT_TRUE(eventually([&] { return f.reports().size() == 2; }));
    EXPECT_EQ(f.reports()[1],
              "https://feed.test/tarsk_stats.php?full_id=18446744073709551615&data_sent=12");
}

TEST(TarskStatistics, ThreeTriesWithAPauseAfterEachFailure) {
    StatisticsFixture f;
    // Set after the fixture is built, so the configuration fetch has already succeeded and the
    // failures hit the statistics requests.
    f.http->fallback = FakeHttpClient::unreachable();
    const auto pause = 40ms;
    const auto started = std::chrono::steady_clock::now();
    {
        // The inner scope destroys the statistics before the final count, so no request can be
        // added while it is compared.
        TarskStatistics stats(f.config, f.stop, {&f.clock}, f.options(pause));
        f.clock.advance(3601s);
        stats.update_stats(1);
        ASSERT_TRUE(eventually([&] { return f.reports().size() == 3; }));
        // Two pauses lie between the three tries.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * pause);
        // A fourth try would follow one pause after the third, so four pauses are long enough to
        // see it.
        std::this_thread::sleep_for(4 * pause);
    }
    EXPECT_EQ(f.reports().size(), 3U) << "the count is given up after the third try";
}

TEST(TarskStatistics, SuccessSendsOneRequest) {
    StatisticsFixture f;
    TarskStatistics stats(f.config, f.stop, {&f.clock}, f.options(10ms));
    f.clock.advance(3601s);
    stats.update_stats(1);
    ASSERT_TRUE(eventually([&] { return f.reports().size() == 1; }));
    // Ten times the pause, so a wrongly repeated request would have arrived by now.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(f.reports().size(), 1U);
}

TEST(TarskStatistics, DestructionEndsAPauseAtOnce) {
    StatisticsFixture f;
    f.http->fallback = FakeHttpClient::unreachable();
    const auto started = std::chrono::steady_clock::now();
    {
        // The pause is an hour of real time, so a destructor that waited it out would hang the
        // test far beyond the 5 s limit.
        TarskStatistics stats(f.config, f.stop, {&f.clock}, f.options(1h));
        f.clock.advance(3601s);
        stats.update_stats(1);
        ASSERT_TRUE(eventually([&] { return f.reports().size() == 1; }));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(f.reports().size(), 1U);
}

TEST(TarskStatistics, StopRequestEndsAPauseAndLaterReportsStillRun) {
    StatisticsFixture f;
    // One failure is queued for the first report; the second gets the client's fallback answer.
    f.http->answer(FakeHttpClient::unreachable());
    TarskStatistics stats(f.config, f.stop, {&f.clock}, f.options(1h));
    f.clock.advance(3601s);
    stats.update_stats(1);
    ASSERT_TRUE(eventually([&] { return f.reports().size() == 1; }));
    f.stop.request();
    f.clock.advance(3601s);
    stats.update_stats(2);
    ASSERT_TRUE(eventually([&] { return f.reports().size() == 2; }))
        << "the first report is still in its pause";
    // The count is 2 and not 3: the bytes of the report that was given up are not carried over to
    // the next.
    EXPECT_THAT(f.reports()[1], testing::EndsWith("&data_sent=2"));
}

// Through the real client to a stand-in on loopback: an answer past 64 KiB is cut off (an
// endless one cannot fill the memory) and counts as a failed try, so it is tried again.
TEST(TarskStatistics, AnAnswerPast64KiBIsAFailedTry) {
    constexpr std::size_t kAnswerBound = 64 * 1024;
    const struct {
        std::size_t answer_bytes;
        // An answer of exactly 65536 bytes is accepted at the first try; one byte more uses up all
        // the tries.
        std::size_t tries;
    } rows[] = {{kAnswerBound, 1}, {kAnswerBound + 1, TarskStatistics::kTriesPerReport}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer_bytes);
        const std::string answer(row.answer_bytes, 'x');
        // The handler refers to answer, which is declared first and so outlives the server.
        LoopbackHttpServer server([&](const LoopbackHttpServer::Request&) {
            return LoopbackHttpServer::answer(200, answer);
        });
        kivo::tarsk::FeedService service = kivo::tarsk::https_feed_service("unused");
        service.base_url = server.url("");
        const kivo::libcommon::StopSignal stop;
        const auto config =
            std::make_shared<TarskConfiguration>("ABCDEFGHIJKLMNOP", 3600s, service, stop);
        FakeSteadyClock clock;
        TarskStatistics::Options options;
        options.pause_after_failure = 1ms;
        TarskStatistics stats(config, stop, {&clock}, options);
        // Reports run one after another: once the second one's request arrives, the first has
        // made all its tries.
        clock.advance(3601s);
        stats.update_stats(1);
        clock.advance(3601s);
        stats.update_stats(2);
        const auto tries_of = [&](const char* count) {
            std::size_t tries = 0;
            for (const LoopbackHttpServer::Request& request : server.requests()) {
                // The count at the end of the path tells the two reports apart, so tries of the
                // second are not added to the first.
                tries += request.path.ends_with(std::string("&data_sent=") + count) ? 1 : 0;
            }
            return tries;
        };
        ASSERT_TRUE(eventually([&] { return tries_of("2") > 0; }, 60s));
        EXPECT_EQ(tries_of("1"), row.tries);
    }
}

}  // namespace
