// Packing batches into type-42 packets: the age limit, the ignore list, the frame limit.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <libcommon/stats_collector.h>

#include <test_support/eventually.h>
#include <test_support/fake_http_client.h>
#include <test_support/legacy_feed.h>
#include <test_support/logged_by.h>
#include <test_support/net_test_peers.h>
#include <test_support/option_store.h>

namespace {

using bs::BSContext;
using feed_test::payload;
using net_test::Wire;

// Whole seconds, like the context's time source; payload() takes milliseconds, so the tests
// multiply by 1000 before passing a time.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::uint64_t kRadarId = 0x4142434400000123;

// A context whose time stands still, and a link whose far end the test reads.
struct Packer {
    std::shared_ptr<BSContext> context;
    cprotocol link;
    net_test::Fd far;

    Packer() {
        BSContext::Seams seams;
        // The clock is set in the seams before the context is created and never advances, so the
        // age limit and ignore-list expiry can be tested to the exact millisecond or second.
        seams.time_source = [] { return kNow; };
        context = bs::create_network_context(BSContext::PayloadType::PROTOBUF, seams);
        context->set_radar_id(kRadarId);
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        // The context writes to one end through link, and far owns the other end, from which
        // send() reads back the raw packets.
        link.assign(pair[0], PROTO_MODE::TCP);
        far = net_test::Fd(pair[1]);
    }

    // Starts from zero for each send(), so its counters describe one call, although
    // send_pb_structures adds to whatever values it is handed.
    struct Result {
        int rc = 0;
        unsigned sent = 0, packets = 0, outdated = 0, ignored = 0;
        std::vector<kivo::proto::AC_KIVO_RECEIVER_FRAME> frames;
        std::vector<Wire> wire;
    };

    // Sends the payloads as one batch and collects every packet that reaches the far end. The
    // batch is keyed by address, so a later payload with the same address replaces the earlier
    // one; tests that count payloads need distinct addresses.
    Result send(std::vector<feed_test::Payload> payloads) {
        auto batch = std::make_shared<BSContext::Batch>();
        for (auto& p : payloads) {
            const auto key = p.ac().icao24address();
            (*batch)[key] = std::move(p);
        }
        Result r;
        r.rc = context->send_pb_structures(link, batch, r.sent, r.packets, r.outdated, r.ignored);
        // Reading begins only after the whole batch is written, on the same thread, so a batch has
        // to fit in the socket buffer. The loop ends at the first read that yields no packet.
        while (auto packet = net_test::read_packet(far.get(), 50)) {
            kivo::proto::AC_KIVO_RECEIVER_FRAME frame;
            // EXPECT rather than ASSERT, because ASSERT macros return void and this function
            // returns a Result.
            EXPECT_TRUE(frame.ParseFromArray(packet->payload.data(),
                                             static_cast<int>(packet->payload.size())));
            // Both vectors grow together, so frames[i] is the parsed form of wire[i].
            r.frames.push_back(frame);
            r.wire.push_back(*packet);
        }
        return r;
    }
};

TEST(FeedPacking, AgeLimitIsInclusive) {
    // 15 seconds before the frozen clock, in milliseconds: 1'699'999'985'000 is still sent,
    // 1'699'999'984'999 is not.
    const std::int64_t limit = (kNow - 15) * 1000;
    struct Case {
        const char* why;
        std::int64_t timestamp_ms;
        bool sent;
    };
    const Case cases[] = {
        {"exactly at the limit is sent", limit, true},
        {"one millisecond below it is outdated", limit - 1, false},
        {"a fresh one is sent", kNow * 1000, true},
        {"a time ahead of the clock is sent", (kNow + 3600) * 1000, true},
    };
    for (const auto& c : cases) {
        // A new context and link per case keep one case's packets and ignore list away from the
        // next.
        Packer p;
        const auto r = p.send({payload(0xABC, c.timestamp_ms)});
        EXPECT_EQ(r.sent, c.sent ? 1u : 0u) << c.why;
        EXPECT_EQ(r.outdated, c.sent ? 0u : 1u) << c.why;
        // A batch with nothing left to send produces no packet at all, not an empty frame.
        EXPECT_EQ(r.packets, c.sent ? 1u : 0u) << c.why;
    }
}

TEST(FeedPacking, IgnoreListHoldsBackUntilItsTimeAndCountsHits) {
    Packer p;
    // A reference to the context's own list, so the removals and hit counts made while sending
    // show up here.
    auto& ignored = p.context->ignore_list();
    ignored[0x111] = {kNow + 1, 0, false};  // still valid
    ignored[0x222] = {kNow, 0, false};      // ends now
    // Only 0x111 carries a position, while its list entry starts with has_position false; being
    // held back must set that flag as well as raise the hit count.
    const auto r = p.send({payload(0x111, kNow * 1000, {{1, 2}}), payload(0x222, kNow * 1000)});
    EXPECT_EQ(r.ignored, 1u);
    EXPECT_EQ(r.sent, 1u);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].payload(0).ac().icao24address(), 0x222u) << "an ended entry lets it go";
    EXPECT_EQ(ignored.count(0x222), 0u) << "and is removed";
    // at() throws for a missing key, so this also shows that the entry stayed on the list.
    EXPECT_EQ(ignored.at(0x111).hits, 1u);
    EXPECT_TRUE(ignored.at(0x111).has_position);
}

TEST(FeedPacking, IgnoredAircraftStillCountInTheCoverageStatistics) {
    Packer p;
    stats::ThreadSeams seams;
    seams.make_client = [] { return std::make_shared<FakeHttpClient>(); };
    // Must come before enable_stats, so that the statistics start with the fake client.
    stats::set_thread_seams(seams);
    p.context->enable_stats("feed-1", 'T', true);
    EXPECT_TRUE(p.context->stats_started());
    p.context->ignore_list()[0x4840D6] = {kNow + 10, 0, false};
    auto held_back = payload(0x4840D6, kNow * 1000, {{51.5f, -0.5f}});
    held_back.mutable_ac()->set_altitude(3000);
    // Two different reasons for not sending: the first aircraft is on the ignore list, the second
    // is 100 s old against a limit of 15 s. Only the first may appear in the statistics.
    const auto r = p.send({std::move(held_back), payload(0x111, (kNow - 100) * 1000)});
    EXPECT_EQ(r.ignored, 1u);
    EXPECT_EQ(r.outdated, 1u);
    const std::lock_guard lock(stats::gs_lock);
    const auto& seen = stats::detail::active_map();
    EXPECT_EQ(seen.count(0x4840D6), 1u) << "held back, still received";
    EXPECT_EQ(seen.count(0x111), 0u) << "outdated aircraft are not recorded";
    stats::join();
}

TEST(FeedStatistics, UploadGoesToTheHostThatItsOptionNames) {
    OptionStore options({"--stats-host=stats.example.test"});
    auto client = std::make_shared<FakeHttpClient>();
    stats::ThreadSeams seams;
    seams.second = std::chrono::milliseconds(1);  // the 600 s interval lasts 0.6 s
    seams.make_client = [client] { return client; };
    stats::set_thread_seams(seams);
    Packer p;
    p.context->enable_stats("feed-1", 'F', true);
    p.context->enable_stats("feed-1", 'F', true);  // starts them once
    p.send({payload(0x4840D6, kNow * 1000, {{51.5f, -0.5f}})});
    // Joined before the check, whether the post came or not.
    test_support::eventually([&] { return !client->posts().empty(); }, std::chrono::seconds(10));
    stats::join();
    // Stops the test here when no post came, since posts()[0] below would index an empty vector.
    ASSERT_FALSE(client->posts().empty());
    // rfind with start position 0 can match only at the beginning, so a result of 0 means the URL
    // starts with this prefix.
    EXPECT_EQ(client->posts()[0].url.rfind("https://stats.example.test/", 0), 0u)
        << client->posts()[0].url;
    // The URL states the interval in unscaled seconds, even though a second lasts 1 ms here.
    EXPECT_NE(client->posts()[0].url.find("&i7=600"), std::string::npos) << "every 600 s";
}

TEST(FeedPacking, LargeBatchesGoAsSeveralFramesWithinTheLimit) {
    Packer p;
    std::vector<feed_test::Payload> payloads;
    // Distinct addresses from 1 to 60, so no payload overwrites another in the batch.
    for (std::uint32_t a = 1; a <= 60; ++a) {
        payloads.push_back(payload(a, kNow * 1000, {{51.5f, -0.5f}}, 0, "CALLSIGN"));
    }
    const auto r = p.send(std::move(payloads));
    EXPECT_EQ(r.sent, 60u);
    // On success the return value is the number of payloads sent, not of packets or bytes.
    EXPECT_EQ(r.rc, 60);
    ASSERT_GE(r.packets, 2u);
    EXPECT_EQ(r.frames.size(), r.packets);
    std::set<std::uint32_t> addresses;
    for (std::size_t i = 0; i < r.frames.size(); ++i) {
        EXPECT_EQ(r.wire[i].type, 42);
        EXPECT_EQ(r.wire[i].trunk, 0);
        EXPECT_EQ(r.wire[i].id, 0);
        EXPECT_LE(r.wire[i].payload.size(), BSContext::kMaxFrameBytes);
        // 0x09 is the protobuf tag for field 1 with the 64-bit wire type: (1 << 3) | 1.
        EXPECT_EQ(r.wire[i].payload[0], 0x09) << "full_radar_id leads every frame";
        EXPECT_EQ(r.frames[i].full_radar_id(), kRadarId);
        for (const auto& entry : r.frames[i].payload()) {
            addresses.insert(entry.ac().icao24address());
        }
        // The last frame is exempt because nothing follows it. The + 2 covers a one-byte tag and a
        // one-byte length, enough for a payload under 128 bytes. With a limit of 1300 and a next
        // payload of 50 bytes, a frame of 1248 bytes would have had room for it, so the cut needs
        // at least 1249.
        if (i + 1 < r.frames.size()) {
            // A frame is cut only when the next payload would not fit.
            EXPECT_GT(r.wire[i].payload.size() + r.frames[i + 1].payload(0).ByteSizeLong() + 2,
                      BSContext::kMaxFrameBytes);
        }
    }
    EXPECT_EQ(addresses.size(), 60u) << "every payload once";
}

TEST(FeedPacking, PayloadOverTheFrameLimitIsRefusedNotOverrun) {
    Packer p;
    // The callsign alone exceeds the 1300-byte limit, so no split into frames could make this
    // payload fit.
    const std::string huge(1400, 'X');
    std::string log;
    Packer::Result r;
    log = logged_by([&] {
        r = p.send({payload(0xBAD, kNow * 1000, {}, 0, huge.c_str()), payload(0x111, kNow * 1000)});
    });
    // The refused payload is left out of the sent count, and the rest of the batch still goes out.
    EXPECT_EQ(r.sent, 1u);
    ASSERT_EQ(r.frames.size(), 1u) << "no empty frame before it, no frame with it";
    EXPECT_EQ(r.frames[0].payload(0).ac().icao24address(), 0x111u);
    // The log writes the address as six lower-case hex digits, so 0xBAD appears as 000bad.
    EXPECT_NE(log.find("000bad does not fit a 1300-byte frame"), std::string::npos) << log;
}

TEST(FeedPacking, FailedSendReturnsMinusOneAndKeepsEarlierCounts) {
    Packer p;
    auto batch = std::make_shared<BSContext::Batch>();
    (*batch)[1] = payload(1, kNow * 1000);
    // Shared by both calls below, which is why the test calls send_pb_structures directly:
    // Packer::send would start again from zero.
    unsigned sent = 0, packets = 0, outdated = 0, ignored = 0;
    ASSERT_EQ(p.context->send_pb_structures(p.link, batch, sent, packets, outdated, ignored), 1);
    p.link.disconnect();
    auto second = std::make_shared<BSContext::Batch>();
    (*second)[2] = payload(2, kNow * 1000);
    // The failed call returns -1 and adds nothing to sent or packets, which keep the 1 from the
    // first call.
    EXPECT_EQ(p.context->send_pb_structures(p.link, second, sent, packets, outdated, ignored), -1);
    EXPECT_EQ(packets, 1u) << "counters add up over calls";
    EXPECT_EQ(sent, 1u);
}

}  // namespace
