// The feed configuration fetcher: its URL and overrides, answers classified, capped and cached.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <libcommon/monitor.h>
#include <networking/feed_config_fetcher.h>
#include <test_support/capture_stdout.h>
#include <test_support/fake_http_client.h>
#include <test_support/loopback_http_server.h>
#include <test_support/option_store.h>
#include <test_support/scratch_dir.h>

namespace {

using kivo::libcommon::HttpResponse;
using kivo::networking::FeedConfigFetcher;
using kivo::networking::fetch_and_parse_config;

// Sets or removes an environment variable for one scope.
class ScopedEnv {
public:
    // The old value is copied into a string because setenv may invalidate the storage getenv
    // points to. A null value removes the variable, so a test can ask for "unset" as well as for a
    // text. The name is kept as a pointer and must outlive the object; the tests pass literals.
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = ::getenv(name)) {
            m_saved = old;
        }
        value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // An empty m_saved means the variable did not exist before, so it is removed instead of being
    // set to an empty text.
    ~ScopedEnv() { m_saved ? ::setenv(m_name, m_saved->c_str(), 1) : ::unsetenv(m_name); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_saved;
};

std::string status(const char* key) {
    // A key without a value reads as "(unset)", which a test can tell apart from the empty info
    // that a success leaves behind.
    return Monitor::instance().impl.get(key).value_or("(unset)");
}

// The constructor reads the option and the environment, so each row sets its variables first and
// then builds a fetcher of its own. Nothing is sent: prepare_url only formats text, and the client
// installed by the constructor stays idle.
TEST(FeedConfigFetcherTest, UrlFromHostPortSchemeAndEncodedValues) {
    struct Case {
        const char* ip;    // KIVOAUTHIP, null: unset
        const char* port;  // KIVOAUTHPORT, null: unset
        bool http;
        const char* key;
        const char* expected;
    };
    const Case cases[] = {
        // The build's host, no port part.
        {nullptr, nullptr, false, "abc-123",
         "https://feed.kivofeed.net/key.php?key=abc-123&version=250&x=1&receiver=beast"},
        // Both overrides; the port follows the host after a colon.
        {"127.0.0.1", "8080", false, "abc-123",
         "https://127.0.0.1:8080/key.php?key=abc-123&version=250&x=1&receiver=beast"},
        // use-http.
        {"10.0.0.2", nullptr, true, "abc-123",
         "http://10.0.0.2/key.php?key=abc-123&version=250&x=1&receiver=beast"},
        // A port that is no number, or out of range, is ignored instead of ending the thread.
        {nullptr, "80x", false, "k",
         "https://feed.kivofeed.net/key.php?key=k&version=250&x=1&receiver=beast"},
        {nullptr, "70000", false, "k",
         "https://feed.kivofeed.net/key.php?key=k&version=250&x=1&receiver=beast"},
        // A value cannot add parameters of its own.
        {nullptr, nullptr, false, "a&key=b c",
         "https://feed.kivofeed.net/key.php?key=a%26key%3Db%20c&version=250&x=1&receiver=beast"},
    };
    const OptionStore options({});
    for (const Case& row : cases) {
        // Both guards end with the iteration. A row with null therefore sees the variable unset,
        // whatever the row before it or the surrounding environment had set.
        const ScopedEnv ip("KIVOAUTHIP", row.ip);
        const ScopedEnv port("KIVOAUTHPORT", row.port);
        FeedConfigFetcher fetcher(row.key, "beast", nullptr);
        if (row.http) {
            fetcher.use_http();
        }
        fetcher.use_extra("&x=1");
        EXPECT_EQ(fetcher.prepare_url(), row.expected)
            << row.key << " " << (row.port ? row.port : "");
    }
}

// The environment's host replaces the option's text as a whole. The 81 is part of that text, so it
// goes with it and the second URL has no port at all.
TEST(FeedConfigFetcherTest, HostOptionGivesWayToTheEnvironment) {
    const OptionStore options({"--feed-config-host=192.0.2.7:81"});
    {
        const ScopedEnv ip("KIVOAUTHIP", nullptr);
        EXPECT_EQ(FeedConfigFetcher("k", "r", nullptr).prepare_url(),
                  "https://192.0.2.7:81/key.php?key=k&version=250&receiver=r");
    }
    const ScopedEnv ip("KIVOAUTHIP", "127.0.0.1");
    EXPECT_EQ(FeedConfigFetcher("k", "r", nullptr).prepare_url(),
              "https://127.0.0.1/key.php?key=k&version=250&receiver=r");
}

// Also what the cache file is compared with: a usable body is stored byte for byte, not written
// out again from the parsed document.
constexpr const char* kUsable = R"({"result":"success","feed":{"alias":"T-X"}})";
// A number of its own instead of the library's kMaxAnswerBytes, so the rows at the boundary fail
// if that constant moves.
constexpr std::size_t kAnswerBound = 64 * 1024;

// A usable answer of exactly `size` bytes.
std::string padded_to(std::size_t size) {
    // Head and tail take 27 and 12 bytes, so a size of 65536 gets 65497 times 'x'. A size below 39
    // would wrap the unsigned subtraction and must not be passed.
    const std::string head = R"({"result":"success","pad":")";
    const std::string tail = R"(","feed":{}})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// One fetch answered with `answer`, with the cache at `cache`: the document and what it logged.
std::pair<std::unique_ptr<cjson>, std::string> fetch_once(const HttpResponse& answer,
                                                          const std::string& cache) {
    FeedConfigFetcher fetcher("key", "beast", nullptr);
    auto client = std::make_unique<FakeHttpClient>();
    client->answer(answer);
    // Replaces the curl client from the constructor, so the canned answer is used and no network
    // is needed.
    fetcher.set_http_client(std::move(client));
    // Capturing begins after the fetcher is built, so a complaint from its constructor about the
    // environment is not part of the text.
    const StdoutCapture capture;
    std::unique_ptr<cjson> document = fetch_and_parse_config(fetcher, cache);
    // stdout is buffered: without the flush the last lines may not have reached the capture when
    // its text is read.
    std::fflush(stdout);
    return {std::move(document), capture.text()};
}

// A request that succeeds decides the outcome alone, even with an empty, malformed or refusing
// body; only a failed request opens the stored copy. Each row checks the document, both monitor
// keys, the file and the log, because one outcome shows differently in each: a fallback returns a
// document, for instance, but leaves the file untouched.
TEST(FeedConfigFetcherTest, AnswersAreClassifiedAndOnlyFailedRequestsFallBack) {
    struct Case {
        const char* what;
        HttpResponse answer;
        std::optional<std::string> stored;  // the cache file before the request
        bool document;
        // A row served from the copy expects "success" too: fetch_and_parse_config first sets
        // "cached", then use_answer sets "success" and clears the http_error info.
        const char* result;
        std::string info;
        std::string cache_after;  // the cache file afterwards ("" = absent or empty)
        // A fragment searched for in the output, so a row can leave out text that varies, such as
        // the scratch directory's path.
        const char* logged;
    };
    // The check is size > bound: 65536 bytes are still accepted and 65537 are refused.
    const std::string at_bound = padded_to(kAnswerBound);
    const std::string past_bound = padded_to(kAnswerBound + 1);
    // Exactly the longest info allowed; the row that appends one more 'i' makes it 1025 bytes and
    // turns the whole answer malformed.
    const std::string info_at_bound(1024, 'i');
    // Left open: the rows append the info text and then the closing quote and brace.
    const std::string refusal = R"({"result":"error","info":")";
    // Read as text by an earlier reader, refused as a malformed escape now.
    const std::string lone_surrogate = R"({"result":"success","feed":{"alias":"\ud800"}})";
    // The 404 row logs "No error" because curl's own code was CURLE_OK; only the HTTP status
    // failed. The row past 64 KiB expects an empty info and not http_error:0, since here the body
    // arrives whole and read_answer refuses it, whereas the real client would fail the request.
    const Case cases[] = {
        {"404 without a copy",
         {CURLE_OK, 404, "Not found"},
         std::nullopt,
         false,
         "error",
         "http_error:404",
         "",
         "[feed][e] No error\n[feed][e]Could not retrieve configuration from Orvanta!\n"
         "[feed][e]Request failed, code=404\n"},
        {"transfer failure", FakeHttpClient::unreachable(), std::nullopt, false, "error",
         "http_error:0", "", "[feed][e]Request failed, code=0\n"},
        {"refused key, not cached", FakeHttpClient::ok(R"({"result":"error","info":"bad key"})"),
         std::nullopt, false, "error", "bad key", "", "[feed][e]Result: error, message: bad key\n"},
        {"empty body does not consult the cache", FakeHttpClient::ok(""), std::string(kUsable),
         false, "error", "empty result", kUsable, "[feed][e]Empty result\n"},
        // A malformed answer's line names its cause instead of an empty result and message.
        {"unparsable body", FakeHttpClient::ok("{\"result\":"), std::nullopt, false, "error", "",
         "", "[feed][e]Malformed answer: not valid JSON\n"},
        {"info cannot forge status lines",
         FakeHttpClient::ok("{\"result\":\"error\",\"info\":\"bad\\nkey=1\x1b[2J\"}"), std::nullopt,
         false, "error", "bad\\x0Akey=1\\x1B[2J", "", "message: bad\\x0Akey=1\\x1B[2J\n"},
        {"usable answer is stored", FakeHttpClient::ok(kUsable), std::nullopt, true, "success", "",
         kUsable, "[feed][i]Stored config in "},
        {"failed request uses the copy, not written back",
         {CURLE_OK, 503, ""},
         std::string(kUsable),
         true,
         "success",
         "",
         kUsable,
         "[feed][w]Using cached configuration copy!\n"},
        {"an empty copy is no copy", FakeHttpClient::unreachable(), std::string(), false, "error",
         "http_error:0", "", "code=0\n"},
        {"a copy that no longer parses is no copy", FakeHttpClient::unreachable(),
         std::string(lone_surrogate), false, "error", "http_error:0", lone_surrogate,
         "[feed][w]Cached configuration copy not used: not valid JSON\n"},
        // Bounds: an answer that breaks one fares like one that does not parse.
        {"answer of 64 KiB", FakeHttpClient::ok(at_bound), std::nullopt, true, "success", "",
         at_bound, "Stored config"},
        {"answer past 64 KiB: not used, not stored", FakeHttpClient::ok(past_bound), std::nullopt,
         false, "error", "", "", "[feed][e]Malformed answer: answer larger than 64 KiB\n"},
        {"a stored copy past 64 KiB is no copy either", FakeHttpClient::unreachable(), past_bound,
         false, "error", "http_error:0", past_bound,
         "[feed][w]Cached configuration copy not used: answer larger than 64 KiB\n"},
        {"info of 1 KiB", FakeHttpClient::ok(refusal + info_at_bound + "\"}"), std::nullopt, false,
         "error", info_at_bound, "", "message: iiii"},
        {"info past 1 KiB", FakeHttpClient::ok(refusal + info_at_bound + "i\"}"), std::nullopt,
         false, "error", "", "", "[feed][e]Malformed answer: info longer than 1024 bytes\n"},
        {"result past 64", FakeHttpClient::ok(R"({"result":")" + std::string(65, 's') + "\"}"),
         std::nullopt, false, "error", "", "",
         "[feed][e]Malformed answer: result longer than 64 bytes\n"},
        {"result that is an object", FakeHttpClient::ok(R"({"result":{"a":"success"}})"),
         std::nullopt, false, "error", "", "",
         "[feed][e]Malformed answer: result is not a single value\n"},
    };
    const OptionStore options({});
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        ScratchDir dir;
        const std::string cache = dir.file("config.json");
        // Null leaves the path without a file, while an empty text creates an empty file. Both
        // must end as having no copy, without a "not used" warning.
        if (row.stored) {
            write_file(cache, *row.stored);
            ::chmod(cache.c_str(), 0600);  // as the daemon stores it, whatever the umask
        }
        const auto [document, logged] = fetch_once(row.answer, cache);
        EXPECT_EQ(document != nullptr, row.document);
        EXPECT_EQ(status("feed_last_config_result"), row.result);
        EXPECT_EQ(status("feed_last_config_info"), row.info);
        EXPECT_EQ(read_file(cache), row.cache_after);
        EXPECT_NE(logged.find(row.logged), std::string::npos) << logged;
        // A write is expected only for a usable answer where no file stood before. In this table a
        // usable document with a stored file comes from the fallback, which passes an empty store
        // path.
        EXPECT_EQ(logged.find("Stored config") != std::string::npos, row.document && !row.stored)
            << logged;
    }
}

// Only a copy that nobody else could have written is acted on; any other is no copy at all.
TEST(FeedConfigFetcherTest, CachedCopyOnlyWhenNobodyElseCouldHaveWrittenIt) {
    struct Case {
        const char* what;
        mode_t mode;        // of the file holding the usable answer
        bool other_owner;   // the file belongs to another user
        bool through_link;  // the cache path is a symbolic link to that file
        const char* logged;
    };
    // The mode test masks with 022, the write bits of group and others: 0644 leaves 0 and is
    // accepted, 0620 leaves 020 and 0602 leaves 002, so both are refused. Read bits play no part.
    const Case cases[] = {
        {"the daemon's own copy", 0600, false, false,
         "[feed][w]Using cached configuration copy!\n"},
        {"readable by all is still its own", 0644, false, false, "Using cached configuration copy"},
        {"a copy of another user", 0600, true, false,
         "[feed][w]Cached configuration copy not used: owned by another user\n"},
        {"a group-writable copy", 0620, false, false,
         "[feed][w]Cached configuration copy not used: writable by others\n"},
        {"a copy writable by all", 0602, false, false,
         "[feed][w]Cached configuration copy not used: writable by others\n"},
        {"a link to a good copy", 0600, false, true,
         "[feed][w]Cached configuration copy not used: a link\n"},
    };
    const OptionStore options({});
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        ScratchDir dir;
        const std::string stored = dir.file("stored.json");
        write_file(stored, kUsable);
        // An assertion, since with another mode the row would no longer test what it names.
        ASSERT_EQ(::chmod(stored.c_str(), row.mode), 0);
        // The link leads to a file that passes every other check, so only the O_NOFOLLOW open,
        // failing with ELOOP, can refuse it.
        const std::string cache = row.through_link ? dir.file("config.json") : stored;
        if (row.through_link) {
            std::filesystem::create_symlink(stored, cache);
        }
        // Giving a file to another user takes privileges, so the expectation is moved instead: the
        // file keeps its owner while the reader looks for the effective user plus one.
        kivo::networking::detail::set_cache_owner_for_test(
            row.other_owner ? std::optional<uid_t>(::geteuid() + 1) : std::nullopt);
        const auto [document, logged] = fetch_once(FakeHttpClient::unreachable(), cache);
        // The expected owner is one value for the whole process. It is put back right after the
        // fetch, so later rows and tests compare with the effective user again.
        kivo::networking::detail::set_cache_owner_for_test(std::nullopt);
        const bool used = logged.find("Using cached") != std::string::npos;
        EXPECT_NE(logged.find(row.logged), std::string::npos) << logged;
        EXPECT_EQ(document != nullptr, used);
        // A refused copy leaves the failed request's http_error:0 in place; a used one ends as a
        // plain success with the info cleared.
        EXPECT_EQ(status("feed_last_config_result"), used ? "success" : "error");
        EXPECT_EQ(status("feed_last_config_info"), used ? "" : "http_error:0");
        EXPECT_EQ(read_file(stored), kUsable) << "a refused copy is left as it is";
    }
}

// The caller's check runs only on a body that parsed, has well-formed members and says "success".
// kUsable gets that far, so here the check alone decides, and its cause must keep the body out of
// the cache although a path is given.
TEST(FeedConfigFetcherTest, AnswerRefusedByItsReaderIsMalformedAndNotStored) {
    const OptionStore options({});
    ScratchDir dir;
    const std::string cache = dir.file("config.json");
    FeedConfigFetcher fetcher("key", "beast", nullptr);
    auto client = std::make_unique<FakeHttpClient>();
    // Serves all three fetches of this test, the two refused ones and the accepted one at the end.
    client->fallback = FakeHttpClient::ok(kUsable);
    fetcher.set_http_client(std::move(client));
    const auto refused = [](std::string cause) {
        // The cause is captured by value, because the returned check outlives the parameter it
        // came from.
        return [cause](const cjsonnode&) -> std::optional<std::string> { return cause; };
    };
    const struct {
        std::string cause;
        const char* logged;
    } rows[] = {
        {"feed.port above 65535", "[feed][e]Malformed answer: feed.port above 65535\n"},
        // The line is a log line of its own whatever the cause holds.
        {"feed.alias\n\x1b[2J", "[feed][e]Malformed answer: feed.alias\\x0A\\x1B[2J\n"},
    };
    for (const auto& row : rows) {
        const StdoutCapture capture;
        EXPECT_EQ(fetch_and_parse_config(fetcher, cache, refused(row.cause)), nullptr);
        std::fflush(stdout);
        EXPECT_NE(capture.text().find(row.logged), std::string::npos) << capture.text();
        EXPECT_EQ(status("feed_last_config_result"), "error");
        // The cause appears in the log only. The info key is cleared, so it cannot keep a text
        // from an earlier fetch.
        EXPECT_EQ(status("feed_last_config_info"), "");
        EXPECT_EQ(read_file(cache), "");
    }
    // The same body is accepted once the check returns no cause, which shows that the refusals
    // above came from the check and not from the answer.
    EXPECT_NE(fetch_and_parse_config(fetcher, cache,
                                     [](const cjsonnode&) { return std::optional<std::string>(); }),
              nullptr);
}

// The real client stops reading at 64 KiB, so a huge answer never reaches the memory.
TEST(FeedConfigFetcherTest, ClientStopsReadingPast64KiB) {
    const OptionStore options({});
    // 262144 bytes, four times the bound, so the body clearly outruns the client's cap.
    const std::string huge = padded_to(4 * kAnswerBound);
    LoopbackHttpServer server(
        [&](const LoopbackHttpServer::Request&) { return LoopbackHttpServer::answer(200, huge); });
    const std::string address = server.url("");  // http://127.0.0.1:port
    const ScopedEnv ip("KIVOAUTHIP", address.substr(7).c_str());
    const ScopedEnv port("KIVOAUTHPORT", nullptr);
    FeedConfigFetcher fetcher("key", "beast", nullptr);
    fetcher.use_http();
    const StdoutCapture capture;
    // The cap shows up as CURLE_WRITE_ERROR. fetch_config logs it as a malformed answer and
    // reports a failed request, which the caller then logs with code 0, so both lines are
    // expected. The empty path means no copy is looked for.
    EXPECT_EQ(fetch_and_parse_config(fetcher, ""), nullptr);
    std::fflush(stdout);
    EXPECT_NE(capture.text().find("[feed][e]Malformed answer: answer larger than 64 KiB\n"),
              std::string::npos)
        << capture.text();
    EXPECT_NE(capture.text().find("[feed][e]Request failed, code=0\n"), std::string::npos)
        << capture.text();
    EXPECT_EQ(status("feed_last_config_info"), "http_error:0");
}

TEST(FeedConfigFetcherTest, CacheIsPrivateAndWithoutPathNothingIsWritten) {
    ScratchDir dir;
    const std::string cache = dir.file("config.json");
    // An older file that others may read: the new copy must end up with mode 0600 instead of
    // inheriting 0644.
    write_file(cache, "old");
    ::chmod(cache.c_str(), 0644);
    FeedConfigFetcher fetcher("key", "beast", nullptr);
    auto client = std::make_unique<FakeHttpClient>();
    // Taken before the move. Moving the unique_ptr does not move the client itself, so the
    // reference stays valid while the fetcher holds it.
    FakeHttpClient& fake = *client;
    fake.fallback = FakeHttpClient::ok(kUsable);
    fetcher.set_http_client(std::move(client));

    ASSERT_NE(fetch_and_parse_config(fetcher, cache), nullptr);
    struct stat info {};
    ASSERT_EQ(::stat(cache.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(cache), kUsable);

    // Once a configuration has been applied the path is empty: nothing is written anywhere.
    ::unlink(cache.c_str());
    ASSERT_NE(fetch_and_parse_config(fetcher, ""), nullptr);
    // An empty directory rules out a leftover temporary file as well as the cache file itself.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // One request for each call: the copy stored by the first did not spare the second its
    // request.
    EXPECT_EQ(fake.fetches().size(), 2u);
}

// Storing is an extra: use_answer sets "success" before it calls store_cache, and a failed write
// there only logs a warning, so the document is still returned.
TEST(FeedConfigFetcherTest, UnwritableCacheIsReportedAndTheAnswerStillUsed) {
    FeedConfigFetcher fetcher("key", "beast", nullptr);
    auto client = std::make_unique<FakeHttpClient>();
    client->answer(FakeHttpClient::ok(kUsable));
    fetcher.set_http_client(std::move(client));
    const StdoutCapture capture;
    // A missing parent directory makes the write fail even for root, whom permission bits would
    // not stop.
    EXPECT_NE(fetch_and_parse_config(fetcher, "/nonexistent-dir/config.json"), nullptr);
    std::fflush(stdout);
    EXPECT_NE(
        capture.text().find("[feed][w]Failed to store config in /nonexistent-dir/config.json"),
        std::string::npos);
    EXPECT_EQ(status("feed_last_config_result"), "success");
}

}  // namespace
