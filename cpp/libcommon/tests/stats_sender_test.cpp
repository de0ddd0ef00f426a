// The coverage statistics uploads: golden bytes, the answer's acceptance, cutting and the backlog.

#include "libcommon/stats_sender.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <libcommon/global_initializers.h>
#include <test_support/fake_http_client.h>
#include <test_support/loopback_http_server.h>

namespace {

using stats::QVXStatsSender;
using Source = QVXStatsSender::RecordSource;

// Drives QVXStatsSender with small hand-made maps and checks what reaches the HTTP client: the
// body bytes, the query values and the number of posts. Most tests share a fixture with a fake
// client and a settable clock, so failures, later periods and record ages are set up without
// waiting. send_stats builds a record, puts it behind the waiting ones and posts from the oldest
// on; the tests follow this through the client's list of posts and the retry buffer. One test uses
// the real client against a loopback server, and the last exercises the backlog buffer alone.
constexpr std::uint32_t kPeriodStart = 0x655A3B00;  // 2023-11-19 16:46:56 UTC

// Computes the digest apart from the sender, so the i3 value is checked against the bytes and not
// against the sender's own result. SHA-1 gives 20 bytes, hence 40 lower-case digits.
std::string sha1_hex(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

std::string query_value(const std::string& url, const std::string& key) {
    const std::size_t at = url.find(key + "=");
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t begin = at + key.size() + 1;
    // For the last parameter find returns npos, and the huge length that results is clamped by
    // substr to the end of the URL. The value is returned still percent-encoded.
    return url.substr(begin, url.find('&', begin) - begin);
}

// One aircraft with one earlier position, and one that never moved.
struct SmallMap {
    SmallMap() {
        // Inserted with the higher address first, while the expected bytes begin with 0x00000A:
        // the record follows address order, not insertion order.
        stats::sMiniAC& a = map[0x4840D6];
        a = {0x4840D6, 7, 1, 0x4949, -0x0053, 70, 0, &earlier};
        map[0x00000A] = {0x00000A, 1, 0, 0, 0, 0, 0, nullptr};
    }
    stats::sMiniPos earlier{0x4940, -0x0050, 68, nullptr};
    stats::MINIACMAP map;
};

// 16 bytes of header, two entry heads of 13 and one position of 5 make 47. Numbers stand lowest
// byte first, so longitude -0x0053, which is 0xFFAD, reads AD FF.
const std::vector<std::uint8_t> kSmallRecord = {
    0x03, 0x03, 0x03, 0x03,                          // version
    0x00, 0x3B, 0x5A, 0x65, 0x00, 0x00, 0x00, 0x00,  // period start, 64 bits
    0x02, 0x00, 0x00, 0x00,                          // two entries
    0x0A, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x00000A
    0xD6, 0x40, 0x48, 0x00, 0x07, 0x00, 0x01, 0x00, 0x49, 0x49, 0xAD, 0xFF, 70,    // 0x4840D6
    0x40, 0x49, 0xB0, 0xFF, 68,                                                    // earlier
};

class StatsSender : public ::testing::Test {
protected:
    // The clock reads the member at each call, so a test moves time by assigning to now.
    StatsSender() : sender(client, [this] { return now; }) {
        sender.configure("stats.test", nullptr, "abcdefgh", 'T');
    }

    // Members are initialised in the order of declaration, so the client and the clock value must
    // stay above the sender that is built from them.
    std::shared_ptr<FakeHttpClient> client = std::make_shared<FakeHttpClient>();
    std::int64_t now = kPeriodStart + 600;
    QVXStatsSender sender;
};

TEST_F(StatsSender, SmallRecordGoldenBytesAndDigest) {
    SmallMap small;
    ASSERT_TRUE(sender.send_stats(small.map, kPeriodStart, 600));
    const auto posts = client->posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, kSmallRecord);
    EXPECT_EQ(posts[0].content_type, "application/binary");
    EXPECT_EQ(query_value(posts[0].url, "i3"), sha1_hex(kSmallRecord));
    EXPECT_TRUE(sender.retry_buffer().empty());
}

TEST_F(StatsSender, EmptyMapIsStillPosted) {
    ASSERT_TRUE(sender.send_stats({}, kPeriodStart, 600));
    const std::vector<std::uint8_t> header(kSmallRecord.begin(), kSmallRecord.begin() + 16);
    std::vector<std::uint8_t> expected = header;
    // Byte 12 is the low byte of the entry count; the other three are 0 already.
    expected[12] = 0;
    ASSERT_EQ(client->posts().size(), 1u);
    EXPECT_EQ(client->posts()[0].body, expected);
}

TEST_F(StatsSender, QueryByIdentifier) {
    struct Case {
        const char* identifier;
        char prefix;
        Source source;
        std::string i1, i4, i5, i6;
        const char* what;
    };
    // The key is the identifier's first four bytes read lowest first, so "abcd" gives 0x64636261
    // and i1 becomes 0x655A3B00 ^ 0x64636261 = 1395961, printed without a leading zero. i2 carries
    // the same time in plain decimal.
    const Case cases[] = {
        {"abc", 'T', Source::LIVE, fmt::format("{:x}", kPeriodStart), "YWJj", "T", "0",
         "shorter than 4 bytes: no key"},
        {"abcd", 'F', Source::RETRIED, fmt::format("{:x}", kPeriodStart ^ 0x64636261u),
         "YWJjZA%3D%3D", "F", "1", "key XORed, padding percent-encoded"},
        {"ab?>", '&', Source::LIVE, fmt::format("{:x}", kPeriodStart ^ 0x3E3F6261u),
         "YWI%2FPg%3D%3D", "%26", "0", "base64 slash and a prefix that would end the value"},
    };
    for (const Case& c : cases) {
        // A null host keeps the one set by the fixture, which is why the URLs below still begin
        // with stats.test.
        sender.configure(nullptr, nullptr, c.identifier, c.prefix);
        const stats::QVXStatsRecord record = sender.build_record({}, kPeriodStart);
        const std::string url = sender.url_for(record, c.source, 240);
        EXPECT_EQ(url.rfind("https://stats.test/new-stats/new-stats.php?i1=", 0), 0u) << c.what;
        EXPECT_EQ(query_value(url, "i1"), c.i1) << c.what;
        EXPECT_EQ(query_value(url, "i2"), std::to_string(kPeriodStart)) << c.what;
        EXPECT_EQ(query_value(url, "i4"), c.i4) << c.what;
        EXPECT_EQ(query_value(url, "i5"), c.i5) << c.what;
        EXPECT_EQ(query_value(url, "i6"), c.i6) << c.what;
        EXPECT_EQ(query_value(url, "i7"), "240") << c.what;
        EXPECT_EQ(url.substr(url.size() - 4), "&v=3") << c.what;
    }
    // Comes after the loop because it changes the scheme of the URLs built from here on, and the
    // rows expect https.
    sender.use_http();
    EXPECT_EQ(sender.url_for(sender.build_record({}, 1), Source::LIVE, 1).rfind("http://", 0), 0u);
}

TEST_F(StatsSender, AcceptanceOfTheAnswer) {
    struct Case {
        kivo::libcommon::HttpResponse response;
        bool accepted;
        const char* what;
    };
    // An answer is accepted when the transfer succeeded and the body ends in "OK" and a newline.
    // The last row has the right body and still fails on the transfer result.
    const Case cases[] = {
        {{CURLE_OK, 200, "OK\n"}, true, "plain OK"},
        {{CURLE_OK, 200, "xyzOK\n"}, true, "longer body ending in OK"},
        {{CURLE_OK, 500, "OK\n"}, true, "the HTTP status is not judged"},
        {{CURLE_OK, 200, "OK"}, false, "no newline"},
        {{CURLE_OK, 200, "OK\nx"}, false, "text after OK"},
        {{CURLE_OPERATION_TIMEDOUT, 0, "OK\n"}, false, "transfer failed"},
    };
    const stats::QVXStatsRecord record = sender.build_record({}, kPeriodStart);
    for (const Case& c : cases) {
        client->answer(c.response);
        const auto result = sender.post(record, Source::LIVE, 600);
        EXPECT_EQ(result.accepted, c.accepted) << c.what;
        // The status is passed on as received, even for an answer that is refused.
        EXPECT_EQ(result.http_code, c.response.http_code) << c.what;
    }
}

// Walks a record and checks every count against the bytes that follow.
void expect_consistent_record(const std::vector<std::uint8_t>& record, std::uint32_t entries) {
    ASSERT_GE(record.size(), 16u);
    const auto u32 = [&](std::size_t at) {
        // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a high byte
        // of 0x80 or more would not fit after a shift by 24.
        return std::uint32_t(record[at]) | std::uint32_t(record[at + 1]) << 8 |
               std::uint32_t(record[at + 2]) << 16 | std::uint32_t(record[at + 3]) << 24;
    };
    EXPECT_EQ(u32(12), entries);
    std::size_t at = 16;
    for (std::uint32_t i = 0; i < u32(12); ++i) {
        ASSERT_LE(at + 13, record.size());
        const unsigned n = record[at + 6] | record[at + 7] << 8;
        at += 13 + 5 * n;
        ASSERT_LE(at, record.size());
    }
    // Bytes left over after the last entry would mean that a count is too low.
    EXPECT_EQ(at, record.size());
}

TEST_F(StatsSender, FullRecordIsCutAtAnEntryBoundary) {
    // 400 aircraft with 100 positions each: about 205 kB, more than a record holds.
    std::vector<stats::sMiniPos> pool(400 * 100);
    stats::MINIACMAP map;
    for (std::uint32_t a = 0; a < 400; ++a) {
        stats::sMiniAC& ac = map[0x100000 + a];
        ac.address = 0x100000 + a;
        ac.hits = 1;
        for (unsigned k = 0; k < 100; ++k) {
            stats::sMiniPos& p = pool[a * 100 + k];
            p.lat_q = static_cast<std::int16_t>(k + 1);
            // Each position goes in at the head, so the list runs from lat_q 100 down to 1, and
            // pos_count grows with it.
            p.next = ac.positions;
            ac.positions = &p;
            ++ac.pos_count;
        }
    }
    ASSERT_TRUE(sender.send_stats(map, kPeriodStart, 600));
    const std::vector<std::uint8_t> record = client->posts().at(0).body;
    EXPECT_LE(record.size(), QVXStatsSender::kRecordLimit);
    // 253 whole entries of 513 bytes, then the 254th cut to the 46 positions that still fit.
    const std::size_t whole = (QVXStatsSender::kRecordLimit - 16) / 513;
    // 16 + 253 * 513 + 13 + 46 * 5 comes to 130048 bytes. The room left over has to be smaller
    // than one more head with one position, 18 bytes.
    EXPECT_GT(record.size(), QVXStatsSender::kRecordLimit - 13 - 5);
    expect_consistent_record(record, static_cast<std::uint32_t>(whole + 1));
}

TEST_F(StatsSender, FailedUploadIsResentWithItsOriginalBytes) {
    SmallMap small;
    client->answer(FakeHttpClient::unreachable());
    EXPECT_FALSE(sender.send_stats(small.map, kPeriodStart, 600));
    ASSERT_EQ(sender.retry_buffer().size(), 1u);

    // The next period's record is built in the same area the first one was taken from.
    now += 600;
    EXPECT_TRUE(sender.send_stats({}, kPeriodStart + 600, 600));
    const auto posts = client->posts();
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[1].body, kSmallRecord);
    // Everything before i6, from i1 to i5, has to match the first attempt; i6 then marks the
    // record as resent.
    EXPECT_EQ(posts[1].url.substr(0, posts[1].url.find("&i6=")),
              posts[0].url.substr(0, posts[0].url.find("&i6=")));
    EXPECT_EQ(query_value(posts[1].url, "i3"), sha1_hex(kSmallRecord));
    EXPECT_EQ(query_value(posts[1].url, "i6"), "1");
    EXPECT_EQ(posts[2].body.size(), 16u);
    EXPECT_EQ(query_value(posts[2].url, "i2"), std::to_string(kPeriodStart + 600));
    EXPECT_TRUE(sender.retry_buffer().empty());
}

TEST_F(StatsSender, BacklogDrainsThreePerPeriodAndStopsAtTheFirstRefusal) {
    client->fallback = FakeHttpClient::unreachable();
    // The clock stays at the end of the first period throughout, so no record here grows old
    // enough to be dropped.
    for (std::uint32_t i = 0; i < 5; ++i) {
        EXPECT_FALSE(sender.send_stats({}, kPeriodStart + 600 * i, 600));
    }
    // Each failing period posted only the oldest record.
    EXPECT_EQ(client->posts().size(), 5u);
    ASSERT_EQ(sender.retry_buffer().size(), 5u);

    client->fallback = FakeHttpClient::ok();
    // Posts the records of periods 0, 1 and 2. The result is true although the new record has not
    // been sent yet: it tells that the posts made were accepted.
    EXPECT_TRUE(sender.send_stats({}, kPeriodStart + 3000, 600));
    const auto posts = client->posts();
    ASSERT_EQ(posts.size(), 8u);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(query_value(posts[5 + k].url, "i2"), std::to_string(kPeriodStart + 600 * k));
    }
    EXPECT_EQ(sender.retry_buffer().size(), 3u);  // two old ones and the new one wait

    // Applies to the next post alone. The refusal ends the round after one post, and the refused
    // record stays in the buffer with the new one behind it.
    client->answer({CURLE_OK, 200, "busy"});
    EXPECT_FALSE(sender.send_stats({}, kPeriodStart + 3600, 600));
    EXPECT_EQ(client->posts().size(), 9u);
    EXPECT_EQ(sender.retry_buffer().size(), 4u);
}

TEST_F(StatsSender, RecordsOlderThan48HoursAreDroppedAndCount) {
    client->fallback = FakeHttpClient::unreachable();
    EXPECT_FALSE(sender.send_stats({}, kPeriodStart, 600));
    EXPECT_FALSE(sender.send_stats({}, kPeriodStart + 600, 600));
    ASSERT_EQ(sender.retry_buffer().size(), 2u);

    client->fallback = FakeHttpClient::ok();
    // The ages are 176700 and 176100 seconds, both above the 172800 of 48 hours.
    now = kPeriodStart + 49 * 3600 + 300;  // the first is 49 hours old, the second not yet 49
    EXPECT_TRUE(sender.send_stats({}, kPeriodStart + 49 * 3600, 600));
    const auto posts = client->posts();
    // Dropped, dropped (48.9 h > 48 h), then the new record: three handled.
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(query_value(posts[2].url, "i2"), std::to_string(kPeriodStart + 49 * 3600));
    EXPECT_TRUE(sender.retry_buffer().empty());
}

TEST_F(StatsSender, NoHostMeansNoPostAndNoBacklog) {
    // Never configured, so it has no host. Keeping records would only fill the buffer, as there is
    // nowhere to send them.
    QVXStatsSender off(client);
    SmallMap small;
    EXPECT_FALSE(off.send_stats(small.map, kPeriodStart, 600));
    EXPECT_FALSE(off.send_stats(small.map, kPeriodStart + 600, 600));
    EXPECT_TRUE(client->posts().empty());
    EXPECT_TRUE(off.retry_buffer().empty());
}

// Through the real client to a stand-in on loopback: an answer past 64 KiB is cut off there
// (so an endless one cannot fill the memory) and counts as a refusal; the upload is unchanged.
TEST(StatsSenderUpload, AnAnswerPast64KiBIsARefusal) {
    // Declared first and so destroyed last, after the clients and senders made in the loop.
    const kivo::libcommon::KIVOGlobalInitializers initializers;
    constexpr std::size_t kAnswerBound = 64 * 1024;
    const struct {
        std::size_t answer_bytes;  // ending "OK\n"
        bool accepted;
    } rows[] = {{kAnswerBound, true}, {kAnswerBound + 1, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer_bytes);
        // The three bytes of the ending are part of the size, so the rows come to exactly 65536
        // and 65537 bytes. The server's handler refers to this string, which therefore has to be
        // declared before the server.
        const std::string answer = std::string(row.answer_bytes - 3, 'x') + "OK\n";
        LoopbackHttpServer server([&](const LoopbackHttpServer::Request&) {
            return LoopbackHttpServer::answer(200, answer);
        });
        QVXStatsSender sender(std::make_shared<kivo::libcommon::HttpFallback>(
            std::make_unique<kivo::libcommon::SimpleCurl>(std::chrono::seconds(10), false,
                                                          nullptr)));
        const std::string address = server.url("");  // http://127.0.0.1:port
        sender.configure(address.substr(7).c_str(), nullptr, "abcdefgh", 'T');
        sender.use_http();
        SmallMap small;
        EXPECT_EQ(sender.send_stats(small.map, kPeriodStart, 600), row.accepted);
        EXPECT_EQ(sender.retry_buffer().size(), row.accepted ? 0u : 1u);
        const std::vector<LoopbackHttpServer::Request> requests = server.requests();
        // The refused upload is not repeated within the same call; it waits in the retry buffer.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].body, std::string(kSmallRecord.begin(), kSmallRecord.end()));
    }
}

TEST(StatsRecordBuffer, ByteLimitDropsTheOldest) {
    std::vector<std::uint8_t> bytes(16, 0x03);
    auto record = [&](std::uint32_t time, unsigned length) {
        // The length must not exceed the 16 bytes of the shared vector.
        stats::QVXStatsRecord r(time, {});
        r.set_local_buffer(bytes.data(), length);
        return r;
    };
    stats::QVXStatsRecordBuffer tiny(10);
    tiny.push(record(1, 16));
    EXPECT_TRUE(tiny.empty()) << "larger than the limit";
    EXPECT_EQ(tiny.total_bytes(), 0u);

    stats::QVXStatsRecordBuffer buffer(40);
    buffer.push(record(1, 16));
    buffer.push(record(2, 16));
    // A third record would bring the total to 48, above 40, so the one with time 1 goes and 32
    // bytes remain. top() is the oldest record left.
    buffer.push(record(3, 16));
    ASSERT_EQ(buffer.size(), 2u);
    EXPECT_EQ(buffer.top().time, 2u);
    EXPECT_EQ(buffer.total_bytes(), 32u);
    // The size does not change, so the vector overwrites the storage the records were filled from
    // instead of moving to new memory.
    bytes.assign(16, 0xFF);  // the buffer holds copies
    EXPECT_EQ(buffer.top().buffer_data()[0], 0x03);
    buffer.pop();
    EXPECT_EQ(buffer.total_bytes(), 16u);
}

}  // namespace
