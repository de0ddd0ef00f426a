// The HTTP client against a loopback server: answers, caps, failures, time-outs, stops and posts.

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <libcommon/global_initializers.h>
#include <libcommon/options.h>
#include <libcommon/simple_curl.h>
#include <libcommon/stop_signal.h>
#include <libcommon/util_url.h>

#include <test_support/loopback_http_server.h>
#include <test_support/net_test_peers.h>
#include <test_support/stop_cases.h>

namespace {

using kivo::libcommon::HttpFallback;
using kivo::libcommon::HttpResponse;
using kivo::libcommon::ISimpleHttpClient;
using kivo::libcommon::SimpleCurl;
using Server = LoopbackHttpServer;
using namespace std::chrono_literals;

// The canned site every case talks to.
Server::Reply site(const Server::Request& request) {
    // Built on first use and shared by every server that uses this handler. The redirects form a
    // chain from /r3 through /r2 and /r1 to /ok, so the digit in the path is the number of
    // redirects before "hello" arrives. /cap holds exactly 64 KiB and /big 6 KiB more, to sit on
    // either side of the cap set in the tests.
    static const std::map<std::string, Server::Reply> pages = {
        {"/ok", Server::answer(200, "hello")},
        {"/missing", Server::answer(404, "nope")},
        {"/error", Server::answer(500, "boom")},
        {"/r1", Server::answer(302, "", "Location: /ok\r\n")},
        {"/r2", Server::answer(302, "", "Location: /r1\r\n")},
        {"/r3", Server::answer(302, "", "Location: /r2\r\n")},
        {"/to-file", Server::answer(302, "", "Location: file:///etc/passwd\r\n")},
        {"/slow", {Server::answer(200, "late").raw, 400ms}},
        {"/echo", Server::answer(200, "posted")},
        {"/never", {Server::answer(200, "too late").raw, 60s}},
        {"/big", Server::answer(200, std::string(70 * 1024, 'a'))},
        {"/cap", Server::answer(200, std::string(64 * 1024, 'b'))},
    };
    const auto found = pages.find(request.path);
    // An unknown path also gets a 404 but with an empty body, which tells it apart from /missing
    // and its "nope".
    return found != pages.end() ? found->second : Server::answer(404, "");
}

// Members are built in the order they are declared and destroyed in reverse, so m_init is in place
// before the server and the client exist and outlives them both. Keep it first.
class SimpleCurlTest : public testing::Test {
protected:
    kivo::libcommon::KIVOGlobalInitializers m_init;
    Server m_server{site};
    HttpFallback m_client{std::make_unique<SimpleCurl>(2000ms, true)};
};

TEST_F(SimpleCurlTest, StatusAndBodyOfEveryAnswer) {
    struct Case {
        const char* path;
        long http_code;
        const char* body;
    };
    const Case cases[] = {
        {"/ok", 200, "hello"},
        {"/missing", 404, "nope"},  // an error status is no transfer failure
        {"/error", 500, "boom"},
        {"/r2", 200, "hello"},  // two redirects in a row are followed
    };
    for (const Case& row : cases) {
        // With std::nullopt the request runs under the time-out the client was built with, here
        // 2000 ms.
        const HttpResponse result = m_client.fetch(m_server.url(row.path), std::nullopt);
        EXPECT_EQ(result.curl_code, CURLE_OK) << row.path;
        EXPECT_EQ(result.http_code, row.http_code) << row.path;
        EXPECT_EQ(result.body, row.body) << row.path;
    }
}

TEST_F(SimpleCurlTest, AnswerCapEndsAnAnswerThatPassesItAndHoldsForEveryLaterRequest) {
    m_client.set_answer_cap(64 * 1024);
    // The second round shows that the cap stays set after a request, even one that it cut off,
    // unlike the user agent, which lasts for one request.
    for (int round = 0; round < 2; ++round) {
        const HttpResponse big = m_client.fetch(m_server.url("/big"), std::nullopt);
        EXPECT_EQ(big.curl_code, CURLE_WRITE_ERROR) << "round " << round;
        // Only an upper limit can be checked: how much of the body was kept when the cap struck
        // depends on the pieces in which the data arrived.
        EXPECT_LE(big.body.size(), 64u * 1024u) << "round " << round;
        const HttpResponse at_cap = m_client.fetch(m_server.url("/cap"), std::nullopt);
        EXPECT_EQ(at_cap.curl_code, CURLE_OK) << "an answer of exactly the cap is whole";
        EXPECT_EQ(at_cap.body.size(), 64u * 1024u);
    }
    // Zero means no cap, so it must never win as the smaller number: tighter_cap(0, 5) is 5. Only
    // when both caps are set does the lower one count.
    EXPECT_EQ(kivo::libcommon::detail::tighter_cap(0, 5), 5);
    EXPECT_EQ(kivo::libcommon::detail::tighter_cap(7, 0), 7);
    EXPECT_EQ(kivo::libcommon::detail::tighter_cap(7, 5), 5);
}

TEST_F(SimpleCurlTest, TransferFailuresCarryTheCurlCodeAndNoStatus) {
    struct Case {
        std::string url;
        CURLcode code;
    };
    // /r2 succeeds in the test above with two redirects, so /r3, one step longer, marks the limit.
    // The /to-file row checks that the protocol limit also holds for a redirect's target and not
    // just for the URL passed in.
    const Case cases[] = {
        {m_server.url("/r3"), CURLE_TOO_MANY_REDIRECTS},     // the third redirect in a row
        {"file:///etc/passwd", CURLE_UNSUPPORTED_PROTOCOL},  // no local files
        {"ftp://127.0.0.1/", CURLE_UNSUPPORTED_PROTOCOL},
        {m_server.url("/to-file"), CURLE_UNSUPPORTED_PROTOCOL},  // nor through a redirect
    };
    for (const Case& row : cases) {
        const HttpResponse result = m_client.fetch(row.url, std::nullopt);
        EXPECT_EQ(result.curl_code, row.code) << row.url;
        // The servers behind /r3 and /to-file did answer with 302, but a failed transfer must
        // report 0 so that no caller mistakes such a status for the final answer.
        EXPECT_EQ(result.http_code, 0) << row.url;
        // Lines of a passwd file commonly start with "root:", so finding it in the body would mean
        // that the local file had been read.
        EXPECT_THAT(result.body, testing::Not(testing::HasSubstr("root:"))) << row.url;
    }
}

TEST_F(SimpleCurlTest, ConnectionRefused) {
    std::string url;
    {
        // The server lives only in this inner scope. Its URL is kept, but once it is destroyed
        // nothing listens on that port, so the connection is refused.
        Server gone(site);
        url = gone.url("/ok");
    }
    const HttpResponse result = m_client.fetch(url, std::nullopt);
    EXPECT_EQ(result.curl_code, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(result.http_code, 0);
}

TEST_F(SimpleCurlTest, ClientTimeOutBoundsTheRequestAndSecondsReplaceIt) {
    // 100 ms is well below the 400 ms that /slow waits before answering, so the first request must
    // time out.
    HttpFallback quick(std::make_unique<SimpleCurl>(100ms, true));
    const HttpResponse late = quick.fetch(m_server.url("/slow"), std::nullopt);
    EXPECT_EQ(late.curl_code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(late.http_code, 0);  // timed out before the 400 ms answer, however loaded

    // A minute for this request alone: the 400 ms answer arrives, though the server, which
    // serves one request at a time, first sits out the 400 ms of the one that timed out, and a
    // loaded machine delays both (the client's 100 ms would end it before either).
    const HttpResponse waited = quick.fetch(m_server.url("/slow"), 60L);
    EXPECT_EQ(waited.curl_code, CURLE_OK);
    EXPECT_EQ(waited.body, "late");
}

// A transfer stuck in its connect (a listener whose queue is full) for far longer than the stop
// may take.
TEST_F(SimpleCurlTest, StopRequestEndsATransferAtOnce) {
    net_test::BlackHole full_listener;
    const std::string url = "http://127.0.0.1:" + std::to_string(full_listener.port) + "/";
    stop_cases::expect_stop_ends_wait(
        [&](const kivo::libcommon::StopSignal& stop) {
            // The client is built inside the callback because it needs this run's stop signal. Its
            // 30 s time-out is deliberately long: a transfer ended by it would report
            // CURLE_OPERATION_TIMEDOUT, so CURLE_ABORTED_BY_CALLBACK proves that the stop ended
            // it.
            SimpleCurl client(30000ms, true, &stop);
            const HttpResponse result = client.fetch(url, std::nullopt);
            EXPECT_EQ(result.curl_code, CURLE_ABORTED_BY_CALLBACK);
            EXPECT_EQ(result.http_code, 0);
        },
        stop_cases::WaitKind::descriptor);
}

TEST_F(SimpleCurlTest, PostSendsTheBytesAndOneContentTypeOfItsOwn) {
    // The zero byte in the middle shows that the length passed in decides what is sent, since
    // treating the data as a C string would send only 'a'.
    const unsigned char data[] = {'a', 0, 0xff, 'z'};
    const HttpResponse typed =
        m_client.post(m_server.url("/echo"), data, sizeof data, "application/binary");
    const HttpResponse untyped = m_client.post(m_server.url("/echo"), data, sizeof data, "");
    EXPECT_EQ(typed.http_code, 200);
    EXPECT_EQ(untyped.http_code, 200);
    EXPECT_EQ(typed.body, "posted");

    const auto requests = m_server.requests();
    // Asserted, not just expected, because requests[0] and requests[1] are indexed below.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        // The length is given to the string constructor as well, or the expected text would stop
        // at the zero byte.
        EXPECT_EQ(request.body, std::string(reinterpret_cast<const char*>(data), sizeof data));
    }
    // ElementsAre demands exactly one header, so the form type that libcurl adds to a POST by
    // default must be replaced and not sent alongside.
    EXPECT_THAT(requests[0].headers("Content-Type"), testing::ElementsAre("application/binary"));
    // With an empty type, the test only demands that the type from the previous post does not
    // linger. What libcurl sends by itself is left open.
    EXPECT_THAT(requests[1].headers("Content-Type"),
                testing::Not(testing::Contains("application/binary")));
}

TEST_F(SimpleCurlTest, UserAgentAppliesToTheNextRequestOnly) {
    m_client.set_user_agent("kivofeed");
    m_client.fetch(m_server.url("/ok"), std::nullopt);
    m_client.fetch(m_server.url("/ok"), std::nullopt);
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_THAT(requests[0].headers("User-Agent"), testing::ElementsAre("kivofeed"));
    // The second request carries no User-Agent header at all, which is what libcurl does when none
    // is set.
    EXPECT_THAT(requests[1].headers("User-Agent"), testing::IsEmpty());
}

TEST_F(SimpleCurlTest, LoadUrlReturnsAnyBodyAndOnlyForWebUrls) {
    // load_url returns only the body, so a 500 page comes back like any other and the caller
    // cannot see the status. An empty string stands for a refused URL or a failed load.
    EXPECT_EQ(util::load_url(m_server.url("/error"), 2000ms), "boom");
    EXPECT_EQ(util::load_url(m_server.url("/ok"), 2000ms), "hello");
    EXPECT_EQ(util::load_url("file:///etc/passwd", 2000ms), "");
    // The scheme must be matched without regard to case, or capital letters would slip past the
    // check.
    EXPECT_EQ(util::load_url("FILE:///etc/passwd", 2000ms), "");
    EXPECT_EQ(util::load_url("ftp://127.0.0.1/", 2000ms), "");
    // Two loads of web URLs make two requests; the three refused URLs add none here.
    EXPECT_EQ(m_server.requests().size(), 2u);
}

// A server that takes the request and never answers would keep an upload, or a URL load, for
// its whole 30 s time-out.
TEST_F(SimpleCurlTest, StopRequestEndsAnUploadAndAUrlLoadUnderWay) {
    const unsigned char data[] = {1, 2, 3};
    stop_cases::expect_stop_ends_wait(
        [&](const kivo::libcommon::StopSignal& stop) {
            // /never holds its answer back for 60 s, twice the client's time-out, so no answer can
            // arrive first and the result code tells a stop from a time-out.
            SimpleCurl client(30000ms, true, &stop);
            const HttpResponse result =
                client.post(m_server.url("/never"), data, sizeof data, "application/binary");
            EXPECT_EQ(result.curl_code, CURLE_ABORTED_BY_CALLBACK);
            EXPECT_EQ(result.http_code, 0);
        },
        stop_cases::WaitKind::descriptor);
    stop_cases::expect_stop_ends_wait(
        [&](const kivo::libcommon::StopSignal& stop) {
            // An empty string would also follow a time-out, so here it is the helper's limit on
            // how long the wait may last that shows the stop took effect.
            EXPECT_EQ(util::load_url(m_server.url("/never"), 30000ms, &stop), "");
        },
        stop_cases::WaitKind::descriptor);
}

class MockClient : public ISimpleHttpClient {
public:
    MOCK_METHOD(HttpResponse, post,
                (const std::string&, const unsigned char*, unsigned int, const std::string&),
                (override));
    MOCK_METHOD(HttpResponse, fetch, (const std::string&, std::optional<long>), (override));
    MOCK_METHOD(void, set_user_agent, (const std::string&), (override));
};

TEST(HttpFallbackTest, PassesEveryCallOnceAndNeverRetriesAFailure) {
    // The expectations have to be set before the mock is moved into the client. The client then
    // owns it, and gMock checks the calls when it is destroyed at the end of the test.
    auto mock = std::make_unique<MockClient>();
    const unsigned char data[] = {1, 2, 3};
    {
        // The sequence makes order part of the check, and each expectation allows one call, so a
        // retry after the failed fetch would be an unexpected extra call and fail the test.
        testing::InSequence order;
        EXPECT_CALL(*mock, set_user_agent("kivofeed"));
        EXPECT_CALL(*mock, fetch("https://a.example/x", std::optional<long>(60)))
            .WillOnce(testing::Return(HttpResponse{CURLE_COULDNT_RESOLVE_HOST, 0, "part"}));
        // The data argument is matched as a pointer, so the wrapper has to hand on the caller's
        // own buffer and not a copy.
        EXPECT_CALL(*mock, post("https://a.example/y", data, 3u, "application/binary"))
            .WillOnce(testing::Return(HttpResponse{CURLE_OK, 500, "err"}));
    }
    HttpFallback client(std::move(mock));
    client.set_user_agent("kivofeed");
    const HttpResponse failed = client.fetch("https://a.example/x", 60L);
    EXPECT_EQ(failed.curl_code, CURLE_COULDNT_RESOLVE_HOST);
    EXPECT_EQ(failed.body, "part");
    const HttpResponse posted = client.post("https://a.example/y", data, 3, "application/binary");
    EXPECT_EQ(posted.http_code, 500);
}

TEST(SimpleCurlWriteTest, CapCountsTheWholeBody) {
    using kivo::libcommon::detail::take_body_piece;
    constexpr std::int64_t kMiB = 1 << 20;
    const std::string big(kMiB, 'x');
    struct Case {
        std::int64_t cap;
        std::size_t held;  // body gathered before the piece
        std::size_t size;
        std::size_t count;
        std::size_t taken;
    };
    // A piece is taken whole or not at all. With 1048576 - 16384 bytes held, a piece of 16384
    // reaches the cap exactly and is taken; with 1 byte held, a piece of 1048576 would make
    // 1048577 and is refused with 0. libcurl treats a return below the piece's size as a write
    // error, which ends the transfer.
    const Case cases[] = {
        {0, kMiB, 1, kMiB, kMiB},               // 0: no cap
        {kMiB, 0, 1, kMiB, kMiB},               // a body may reach the cap
        {kMiB, 0, kMiB, 1, kMiB},               // as one item of that size
        {kMiB, 1, 1, kMiB, 0},                  // but not pass it
        {kMiB, 1, kMiB, 1, 0},                  // whatever the split into size and count
        {kMiB, kMiB - 16384, 16384, 1, 16384},  // small pieces count up to it
        {kMiB, kMiB, 1, 1, 0},                  // and stop there
        {-kMiB, kMiB, 1, kMiB, kMiB},           // a negative cap never matches
    };
    for (const Case& row : cases) {
        std::string body(row.held, 'p');
        EXPECT_EQ(take_body_piece(big.data(), row.size, row.count, body, row.cap), row.taken)
            << row.cap << " " << row.held << " + " << row.size << "x" << row.count;
        // The body must grow by exactly the returned count, so a refused piece leaves what was
        // gathered before it untouched.
        EXPECT_EQ(body.size(), row.held + row.taken);
    }
}

TEST(SimpleCurlWriteTest, CapInBytesFromMebibytes) {
    using kivo::libcommon::detail::body_cap_from_mib;
    EXPECT_EQ(body_cap_from_mib(100), 104857600);
    EXPECT_EQ(body_cap_from_mib(0), 0);
    EXPECT_EQ(body_cap_from_mib(1), 1048576);
    // 2^62 MiB is 2^82 bytes, far beyond 64 bits. Plain wrapping would leave 0, which means no
    // cap, so a huge setting must end in a large positive limit instead.
    EXPECT_GT(body_cap_from_mib(std::int64_t{1} << 62), 0);  // saturates, never wraps
}

TEST(SimpleCurlWriteTest, NullTargetThrows) {
    char data[1] = {'x'};
    try {
        // A null target must throw, as there is no body to write to. If the call returns normally,
        // the FAIL below ends the test.
        SimpleCurl::write_callback(data, 1, 1, nullptr);
        FAIL() << "no exception";
    } catch (const kivo::libcommon::SimpleCurlWriteError& error) {
        EXPECT_STREQ(error.what(), "write_callback - null pointer passed");
    }
}

// The cap is read once per process, so the option is set in a freshly started child. A server
// that sends more than the cap, in the small pieces libcurl delivers, is cut off at the cap.
TEST(SimpleCurlWriteTest, WriteCallbackTakesTheCapFromTheOption) {
    // The threadsafe style runs the test program anew for the child instead of continuing in a
    // copy of this process, where an earlier test may already have caused the cap to be read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The option is stored first, before any code that could read the cap. The child reports
    // through its exit code: 0 only if the transfer ended in a write error with a body that is not
    // empty and at most 1048576 bytes. _Exit leaves at once, without running destructors for the
    // server or client.
    EXPECT_EXIT(
        {
            libcommon_impl::ArgsData::instance().values["curl_max_buffer_mb"] = "1";
            const kivo::libcommon::KIVOGlobalInitializers init;
            const Server server([](const Server::Request&) {
                // 3 MiB is three times the 1 MiB cap set through the option, so the transfer
                // cannot complete within it.
                return Server::answer(200, std::string(3 << 20, 'b'));
            });
            HttpFallback client(std::make_unique<SimpleCurl>(5000ms, true));
            const HttpResponse result = client.fetch(server.url("/big"), std::nullopt);
            const bool cut = result.curl_code == CURLE_WRITE_ERROR &&
                             result.body.size() <= (1u << 20) && result.body.size() > 0;
            std::_Exit(cut ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
