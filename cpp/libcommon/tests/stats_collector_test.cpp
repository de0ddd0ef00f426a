// The coverage statistics collector's quantisation, lists, pools, periods and upload thread.

#include "libcommon/stats_collector.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <test_support/eventually.h>
#include <test_support/fake_http_client.h>
#include <test_support/loopback_http_server.h>
#include <test_support/option_store.h>

namespace {

using namespace std::chrono_literals;

// How long a join may take: half the post's 30 s time-out, the shortest wait a join that does
// not end it would sit out, and far more than a loaded machine adds to a prompt one.
constexpr auto kPrompt = 15s;

std::vector<std::uint8_t> bytes_of(const stats::sMiniAC& ac, unsigned room) {
    std::vector<std::uint8_t> out(room + 16, 0xEE);
    out.resize(ac.write_memory(out.data(), room));
    return out;
}

// Empties both maps and the active pool: the test cases share the process-wide collector when
// the executable runs them in one process.
void fresh_period() {
    const std::lock_guard lock(stats::gs_lock);
    stats::detail::swap_maps().clear();
    stats::detail::swap_maps().clear();
}

const stats::sMiniAC& active_entry(std::uint32_t address) {
    const std::lock_guard lock(stats::gs_lock);
    return stats::detail::active_map().at(address);
}

TEST(StatsQuantisation, StepsWrapAndTruncation) {
    EXPECT_EQ(stats::quantise_latitude(0.00274658203125f), 1);
    EXPECT_EQ(stats::quantise_latitude(-0.00274658203125f), -1);
    EXPECT_EQ(stats::quantise_latitude(90.0f), -32768);  // wraps
    EXPECT_EQ(stats::quantise_latitude(45.0f), 16384);
    EXPECT_EQ(stats::quantise_longitude(180.0f), -32768);  // wraps
    EXPECT_EQ(stats::quantise_longitude(-0.0054931640625f), -1);
    EXPECT_EQ(stats::quantise_altitude(37000), 74);
    EXPECT_EQ(stats::quantise_altitude(499), 0);        // truncated
    EXPECT_EQ(stats::quantise_altitude(256 * 500), 0);  // wraps
    // A negative altitude is read as unsigned: (2^32 - 500) / 500 = 8589933, low byte 0x6D.
    EXPECT_EQ(stats::quantise_altitude(-500), 0x6D);
}

TEST(StatsCollector, MovesBeyondThresholdGrowTheList) {
    const float lat = 10 * stats::kLatitudeStep;
    const float lon = 20 * stats::kLongitudeStep;
    stats::push_ac(0xABCDEF, 1000, std::pair{lat, lon});
    EXPECT_EQ(active_entry(0xABCDEF).hits, 1);
    EXPECT_EQ(active_entry(0xABCDEF).pos_count, 0);
    EXPECT_EQ(active_entry(0xABCDEF).lat_q, 10);

    // d = 3 + 1 = 4: too close, only the hit counts.
    stats::push_ac(0xABCDEF, 1000,
                   std::pair{float(13 * stats::kLatitudeStep), float(21 * stats::kLongitudeStep)});
    EXPECT_EQ(active_entry(0xABCDEF).hits, 2);
    EXPECT_EQ(active_entry(0xABCDEF).pos_count, 0);
    EXPECT_EQ(active_entry(0xABCDEF).lat_q, 10);

    // d = 5: the old position moves to the head of the list.
    stats::push_ac(0xABCDEF, 1000, std::pair{float(15 * stats::kLatitudeStep), lon});
    const stats::sMiniAC& ac = active_entry(0xABCDEF);
    EXPECT_EQ(ac.hits, 3);
    ASSERT_EQ(ac.pos_count, 1);
    EXPECT_EQ(ac.lat_q, 15);
    ASSERT_NE(ac.positions, nullptr);
    EXPECT_EQ(ac.positions->lat_q, 10);
    EXPECT_EQ(ac.positions->lon_q, 20);
    EXPECT_EQ(ac.positions->alt_q, 2);

    // Without a position: 0,0 with the altitude becomes the current position.
    stats::push_ac(0xABCDEF, 37000, std::nullopt);
    EXPECT_EQ(ac.lat_q, 0);
    EXPECT_EQ(ac.lon_q, 0);
    EXPECT_EQ(ac.alt_q, 74);
    EXPECT_EQ(ac.pos_count, 2);
}

TEST(StatsCollector, LegacyRecordsByFlags) {
    struct Case {
        AC ac;
        std::uint32_t address;
        std::uint8_t alt_q;
        const char* what;
    };
    auto make = [](std::uint32_t address, std::uint8_t qualifier, std::uint16_t altitude,
                   std::uint16_t flags, std::uint8_t status) {
        AC ac;
        ac.address = address;
        ac.address_qualifier = qualifier;
        ac.altitude = altitude;
        ac.latitude = 51.0f;
        ac.longitude = -0.5f;
        ac.flags = flags;
        ac.status = status;
        return ac;
    };
    const Case cases[] = {
        {make(0x4840D6, 0x55, 2000 + 35000, 0, 0), 0x4840D6, 70, "24-bit address, feet + 2000"},
        {make(0x1F4840D6, 0, 1400, AC::kExtendedAddress | AC::kAltitude25ft, 0), 0x1F4840D6, 70,
         "extended address, 25-foot steps"},
        {make(0x400001, 0, 1999, 0, 0), 0x400001, 0, "below the 2000-foot offset gives 0"},
        {make(0x400002, 0, 2000 + 35000, 0, AC::kNoAltitude), 0x400002, 0, "no altitude"},
    };
    for (const Case& c : cases) {
        stats::push_ac(&c.ac, 1);
        const stats::sMiniAC& ac = active_entry(c.address);
        EXPECT_EQ(ac.address, c.address) << c.what;
        EXPECT_EQ(ac.alt_q, c.alt_q) << c.what;
        EXPECT_EQ(ac.lat_q, stats::quantise_latitude(51.0f)) << c.what;
    }
}

// Alternates between two positions far apart, so every push uses a pool entry.
void move_back_and_forth(std::uint32_t address, unsigned pushes) {
    const std::lock_guard lock(stats::gs_lock);
    for (unsigned i = 0; i < pushes; ++i) {
        stats::push_single_ac(address, (i % 2) ? 10.0f : 20.0f, 5.0f, 1000);
    }
}

TEST(StatsCollector, ExhaustedPoolAndFullCountStopTheList) {
    fresh_period();
    // One aircraft: the list stops at the largest count an entry can state.
    move_back_and_forth(0x100001, 70000);
    const stats::sMiniAC& first = active_entry(0x100001);
    EXPECT_EQ(first.pos_count, 65535);
    EXPECT_EQ(first.hits, 70000 - 65536);  // hits wrap at 65536
    unsigned listed = 0;
    for (const stats::sMiniPos* p = first.positions; p != nullptr; p = p->next) {
        ++listed;
    }
    EXPECT_EQ(listed, 65535u);

    // A second aircraft takes what is left of the pool, then only its current position moves.
    move_back_and_forth(0x100002, 40000);
    const stats::sMiniAC& second = active_entry(0x100002);
    EXPECT_EQ(second.pos_count, stats::kPositionPoolSize - 65535);
    {
        const std::lock_guard lock(stats::gs_lock);
        EXPECT_EQ(stats::detail::active_pool().free_count(), 0u);
    }
    const std::uint16_t before = second.pos_count;
    move_back_and_forth(0x100002, 1);
    EXPECT_EQ(second.pos_count, before);
    EXPECT_EQ(second.lat_q, stats::quantise_latitude(20.0f));
}

TEST(StatsCollector, SwapStartsAFreshPeriod) {
    move_back_and_forth(0x200001, 3);
    const std::lock_guard lock(stats::gs_lock);
    stats::MINIACMAP& retired = stats::detail::swap_maps();
    EXPECT_EQ(retired.at(0x200001).hits, 3);
    EXPECT_TRUE(stats::detail::active_map().empty());
    EXPECT_EQ(stats::detail::active_pool().free_count(), stats::kPositionPoolSize);
    stats::push_single_ac(0x200001, 1.0f, 1.0f, 0);
    EXPECT_EQ(stats::detail::active_map().at(0x200001).hits, 1);
    EXPECT_EQ(stats::detail::active_map().at(0x200001).pos_count, 0);
    retired.clear();
}

bool page_resident(std::uintptr_t address) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    unsigned char state = 0;
    EXPECT_EQ(::mincore(reinterpret_cast<void*>(address - address % page), page, &state), 0);
    return (state & 1) != 0;
}

// The pool is reserved whole, but only the pages of entries handed out become resident, and a
// clear gives them back: two idle pools of 100000 positions must not cost megabytes.
TEST(StatsPositionPool, OnlyHandedOutEntriesAreResidentUntilClear) {
    struct Case {
        const char* what;
        std::uint32_t used;
    };
    const Case cases[] = {
        {"one entry", 1},
        {"used part ends inside a page", 300},
        {"most of the pool", 70001},
    };
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    for (const Case& c : cases) {
        stats::sMiniPosPool pool(stats::kPositionPoolSize);
        ASSERT_EQ(pool.capacity(), stats::kPositionPoolSize) << c.what;
        std::vector<std::uintptr_t> handed_out;
        for (int period = 0; period < 2; ++period) {
            handed_out.clear();
            for (std::uint32_t i = 0; i < c.used; ++i) {
                stats::sMiniPos* p = pool.get();
                ASSERT_NE(p, nullptr) << c.what;
                EXPECT_EQ(p->lat_q | p->lon_q | p->alt_q, 0) << c.what;
                EXPECT_EQ(p->next, nullptr) << c.what;
                *p = stats::sMiniPos{7, -7, 9, p};
                handed_out.push_back(reinterpret_cast<std::uintptr_t>(p));
            }
            // Entries go out from the top down; two pages below the last one nothing was written.
            const std::uintptr_t lowest = handed_out.back();
            EXPECT_TRUE(page_resident(lowest)) << c.what;
            EXPECT_FALSE(page_resident(lowest - 2 * page)) << c.what;
            EXPECT_EQ(pool.free_count(), stats::kPositionPoolSize - c.used) << c.what;
            pool.clear();
            EXPECT_EQ(pool.free_count(), stats::kPositionPoolSize) << c.what;
            for (const std::uintptr_t address : handed_out) {
                ASSERT_FALSE(page_resident(address)) << c.what << " period " << period;
            }
        }
    }
    EXPECT_EQ(stats::sMiniPosPool(0).capacity(), 0u);
    EXPECT_EQ(stats::sMiniPosPool(0).get(), nullptr);
}

TEST(StatsEntry, WriteMemoryNeverPassesItsRoom) {
    stats::sMiniPos older{-3, 4, 5, nullptr};
    stats::sMiniPos newer{0x0102, 0x0304, 0x05, &older};
    stats::sMiniAC ac;
    ac.address = 0x00ABCDEF;
    ac.hits = 0x0203;
    ac.pos_count = 2;
    ac.lat_q = -2;
    ac.lon_q = 0x1234;
    ac.alt_q = 74;
    ac.positions = &newer;

    const std::vector<std::uint8_t> whole = {
        0xEF, 0xCD, 0xAB, 0x00, 0x03, 0x02, 0x02, 0x00, 0xFE, 0xFF, 0x34, 0x12, 74,  // head
        0x02, 0x01, 0x04, 0x03, 0x05,  // newest earlier position
        0xFD, 0xFF, 0x04, 0x00, 0x05,  // older
    };
    EXPECT_EQ(bytes_of(ac, 100), whole) << "ample room";
    EXPECT_EQ(bytes_of(ac, 23), whole) << "exact room";
    EXPECT_TRUE(bytes_of(ac, 12).empty()) << "no room for the head";

    std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + 18);
    cut[6] = 1;  // the count states what was written
    EXPECT_EQ(bytes_of(ac, 13 + 5 + 2), cut) << "room for one and a half positions";
    std::vector<std::uint8_t> head(whole.begin(), whole.begin() + 13);
    head[6] = 0;
    EXPECT_EQ(bytes_of(ac, 13 + 4), head) << "head only";
}

// The thread, with one second of the interval lasting a millisecond.
class StatsThread : public ::testing::Test {
protected:
    void SetUp() override {
        fresh_period();
        client = std::make_shared<FakeHttpClient>();
        stats::ThreadSeams seams;
        seams.second = 1ms;
        seams.wall_clock = [] { return std::int64_t{1700000000}; };
        seams.make_client = [c = client] { return c; };
        stats::set_thread_seams(seams);
    }
    void TearDown() override { stats::join(); }

    static bool wait_for_posts(const FakeHttpClient& client, std::size_t count) {
        return test_support::eventually([&] { return client.posts().size() >= count; }, 10s);
    }

    std::shared_ptr<FakeHttpClient> client;
};

TEST_F(StatsThread, UploadsEachPeriodAndJoinsPromptly) {
    stats::configure("stats.test", nullptr, 20, "abcd", 'F');
    stats::push_ac(0x4840D6, 35000, std::pair{51.5f, -0.45f});
    stats::start();
    EXPECT_TRUE(stats::enabled());
    ASSERT_TRUE(wait_for_posts(*client, 2));

    const auto posts = client->posts();
    EXPECT_EQ(posts[0].url.rfind("https://stats.test/new-stats/new-stats.php?", 0), 0u);
    EXPECT_NE(posts[0].url.find("&i5=F&i6=0&i7=20&v=3"), std::string::npos);
    ASSERT_EQ(posts[0].body.size(), 16u + 13u);
    EXPECT_EQ(posts[0].body[12], 1);  // one aircraft
    EXPECT_EQ(posts[0].body[16], 0xD6);
    EXPECT_EQ(posts[1].body.size(), 16u);  // the next period is empty

    const auto before = std::chrono::steady_clock::now();
    stats::join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, kPrompt);
    stats::join();  // twice is harmless
    EXPECT_TRUE(stats::stop());
}

TEST_F(StatsThread, StopDuringTheWaitUploadsNothing) {
    stats::configure("stats.test", nullptr, 600000, "abcd", 'T');  // ten minutes of test time
    stats::start();
    std::this_thread::sleep_for(20ms);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(stats::stop());
    stats::join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, kPrompt);
    EXPECT_TRUE(client->posts().empty());
}

TEST_F(StatsThread, NoHostNoUpload) {
    stats::configure("", nullptr, 5, nullptr, 0);
    stats::push_ac(0x4840D6, 35000, std::pair{51.5f, -0.45f});
    stats::start();
    std::this_thread::sleep_for(100ms);  // about twenty periods
    stats::join();
    EXPECT_TRUE(client->posts().empty());
}

// The thread's own client against a server that takes the upload and never answers: join()
// would wait for the whole 30 s time-out of the post.
TEST(StatsLifecycle, JoinCutsAnUploadShort) {
    const LoopbackHttpServer server([](const LoopbackHttpServer::Request&) {
        return LoopbackHttpServer::Reply{"", 60s};
    });
    const OptionStore options({"--use-http=yes", "--http-timeout=30"});
    fresh_period();
    stats::ThreadSeams seams;
    seams.second = 1ms;
    stats::set_thread_seams(seams);
    const std::string url = server.url("");
    stats::configure(url.substr(url.find("//") + 2).c_str(), nullptr, 20, "abcd", 'T');
    stats::start();
    test_support::eventually([&] { return !server.requests().empty(); }, 10s);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "POST");
    const auto before = std::chrono::steady_clock::now();
    stats::join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, kPrompt);
}

// Stops before any start end nothing, twice over, and leave the thread startable.
TEST(StatsLifecycle, StopAndJoinWithoutStart) {
    fresh_period();
    const auto client = std::make_shared<FakeHttpClient>();
    stats::ThreadSeams seams;
    seams.second = 1ms;
    seams.wall_clock = [] { return std::int64_t{1700000000}; };
    seams.make_client = [client] { return client; };
    stats::set_thread_seams(seams);
    stats::configure("stats.test", nullptr, 20, "abcd", 'F');
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(stats::stop());
        const auto before = std::chrono::steady_clock::now();
        stats::join();
        EXPECT_LT(std::chrono::steady_clock::now() - before, kPrompt) << "nothing to wait for";
    }
    EXPECT_TRUE(client->posts().empty());
    stats::start();
    EXPECT_TRUE(test_support::eventually([&] { return !client->posts().empty(); }, 10s))
        << "the thread starts after the stops";
    stats::join();
}

}  // namespace
