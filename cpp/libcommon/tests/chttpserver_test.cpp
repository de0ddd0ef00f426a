// The embedded HTTP server over loopback: routes, keep-alive, slow clients, queueing, stop.

#include <gtest/gtest.h>
#include <libcommon/chttpserver.h>

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpd_fixture.h"

namespace {

using std::chrono::milliseconds;

// What the callback saw of one request.
struct Seen {
    std::string path;
    std::vector<std::string> variables;
    std::string headers;
    std::string host;  // "<null>" without one
};

class HttpdServerTest : public HttpdFixture {
protected:
    // A callback that records each request and leaves it to the server.
    void start_recording(int handlers = 2) {
        __httpdConfig config;
        config.cache_files = true;
        config.request_callback = [this](int, const sockaddr_storage&, const char* path,
                                         const char** variables, int count, char* headers,
                                         char* host) {
            std::lock_guard lock(m_mutex);
            Seen seen{path, {variables, variables + count}, headers, host ? host : "<null>"};
            m_seen.push_back(seen);
            return 0;
        };
        start(config, handlers);
        m_server.cache_string("index.html", "<p>hi</p>");
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

    std::mutex m_mutex;
    std::vector<Seen> m_seen;
};

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST_F(HttpdServerTest, RequestTable) {
    start_recording();
    struct Case {
        const char* comment;
        std::string request;
        std::string reply_starts;  // empty: closed without a reply
    };
    const Case cases[] = {
        {"one reply, then close", "GET /index.html HTTP/1.1\r\nHost: box\r\n\r\n",
         "HTTP/1.1 200 OK\r\n"},
        {"HTTP/1.0 too", "GET /index.html HTTP/1.0\r\nHost: box\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"PUT: no reply", "PUT / HTTP/1.1\r\nHost: box\r\n\r\n", ""},
        {"POST: 501 at once", "POST / HTTP/1.1\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
        {"a request line alone", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"four fields", "GET /a b HTTP/1.1\r\nHost: box\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"header block over 4096 bytes",
         "GET / HTTP/1.1\r\nX: " + std::string(4100, 'x') + "\r\n\r\n", ""},
        {"query too long for its copy",
         "GET /a?" + std::string(2100, 'q') + " HTTP/1.1\r\nH: v\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"missing file with the cache only", "GET /nothing.html HTTP/1.1\r\nHost: box\r\n\r\n",
         "HTTP/1.1 403 Forbidden\r\n"},
    };
    for (const Case& c : cases) {
        const std::string reply = exchange(c.request);
        if (c.reply_starts.empty()) {
            EXPECT_EQ(reply, "") << c.comment;
        } else {
            EXPECT_EQ(reply.rfind(c.reply_starts, 0), 0u) << c.comment << ": " << reply;
            EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1) << c.comment;
        }
    }
}

// A head that a proxy in front of the server could read otherwise, most often as one with
// another Host or with a body that would be read as the next request, or that breaks the
// request grammar, is answered 400 (505 for another version) and never reaches the callback; it
// is answered as soon as a bad byte or its empty line has arrived, not at the head's deadline,
// however short it is. Heads that read one way only are answered with the path and Host the
// callback sees: an absolute target's own.
TEST_F(HttpdServerTest, HeadsAreJudgedBeforeAnyRoute) {
    using namespace std::string_literals;
    m_timing.head_deadline = std::chrono::seconds(30);
    start_recording();
    const std::string bad = "HTTP/1.1 400 Bad Request\r\n";
    const std::string version = "HTTP/1.1 505 HTTP Version Not Supported\r\n";
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const auto head = [](const std::string& lines) {
        return "GET /index.html HTTP/1.1\r\nHost: box\r\n" + lines + "\r\n";
    };
    const auto line = [](const std::string& target) {
        return "GET " + target + " HTTP/1.1\r\nHost: box\r\n\r\n";
    };
    struct Case {
        const char* comment;
        std::string request;
        std::string reply_starts;
        const char* host;  // what the callback saw; null: not called
        const char* path = "/index.html";
    };
    const Case cases[] = {
        {"a blank before the colon", "GET /index.html HTTP/1.1\r\nHost : evil.example\r\n\r\n", bad,
         nullptr},
        {"a tab before the colon", "GET /index.html HTTP/1.1\r\nHost\t: evil.example\r\n\r\n", bad,
         nullptr},
        {"a folded line after Host", "GET /index.html HTTP/1.1\r\nHost: box\r\n evil\r\n\r\n", bad,
         nullptr},
        {"a blank before the first header line",
         "GET /index.html HTTP/1.1\r\n Host: evil.example\r\n\r\n", bad, nullptr},
        {"two Host lines", "GET /index.html HTTP/1.1\r\nHost: box\r\nhost: evil.example\r\n\r\n",
         bad, nullptr},
        {"a NUL inside a header",
         "GET /index.html HTTP/1.1\r\nX: a\0\r\nHost: evil.example\r\n\r\n"s, bad, nullptr},
        {"a lone CR", "GET /index.html HTTP/1.1\r\nX: a\rHost: evil.example\r\n\r\n", bad, nullptr},
        {"bare LF line endings", "GET /index.html HTTP/1.1\nHost: evil.example\n\n", bad, nullptr},
        {"a NUL in a head not yet complete", "GET /index.html HTTP/1.1\r\nHost: box\0"s, bad,
         nullptr},
        {"empty lines before the request line",
         "\r\n\r\nGET /index.html HTTP/1.1\r\nHost: box\r\n\r\n", ok, "box"},
        {"a request line alone", "GET / HTTP/1.1\r\n\r\n", ok, "<null>", "/"},
        {"a head without Host", "GET /index.html HTTP/1.1\r\nUser-Agent: t\r\n\r\n", ok, "<null>"},
        {"a name that only ends in Host",
         "GET /index.html HTTP/1.1\r\nX-Forwarded-Host: a\r\nHost: box\r\n\r\n", ok, "box"},
        {"blanks inside a value",
         "GET /index.html HTTP/1.1\r\nUser-Agent: a b\r\nHost: box\r\n\r\n", ok, "box"},
        // A body: no route reads one, so its bytes would be read as the next request.
        {"a Content-Length", head("Content-Length: 5\r\n") + "hello", bad, nullptr},
        {"a Content-Length named in any case", head("content-LENGTH: 7\r\n"), bad, nullptr},
        {"a Content-Length of 0 announces no body", head("Content-Length: 0\r\n"), ok, "box"},
        {"two Content-Length lines, both 0", head("Content-Length: 0\r\nContent-Length: 0\r\n"),
         bad, nullptr},
        {"a list of lengths", head("Content-Length: 0, 0\r\n"), bad, nullptr},
        {"a Transfer-Encoding", head("Transfer-Encoding: chunked\r\n") + "0\r\n\r\n", bad, nullptr},
        {"a Transfer-Encoding beside a Content-Length of 0",
         head("Content-Length: 0\r\nTransfer-Encoding: chunked\r\n"), bad, nullptr},
        // Field lines outside the grammar.
        {"a line without a colon", head("X-No-Colon\r\n"), bad, nullptr},
        {"a name outside tchar", head("X@Y: 1\r\n"), bad, nullptr},
        {"an empty name", head(": 1\r\n"), bad, nullptr},
        {"a control character in a value", head("X: a\x01z\r\n"), bad, nullptr},
        {"a DEL in a value", head("X: a\x7fz\r\n"), bad, nullptr},
        {"a tab inside a value", head("User-Agent: a\tb\r\n"), ok, "box"},
        {"bytes above 0x7f in a value", head("User-Agent: caf\xc3\xa9\r\n"), ok, "box"},
        {"every tchar in a name", head("!#$%&'*+-.^_`|~09az: 1\r\n"), ok, "box"},
        // The request line.
        {"a third field that is no version", "GET /index.html FOO\r\nHost: box\r\n\r\n", bad,
         nullptr},
        {"a version name in lower case", "GET /index.html http/1.1\r\nHost: box\r\n\r\n", bad,
         nullptr},
        {"a version without its minor digit", "GET /index.html HTTP/1\r\nHost: box\r\n\r\n", bad,
         nullptr},
        {"another version", "GET /index.html HTTP/9.9\r\nHost: box\r\n\r\n", version, nullptr},
        {"version 2.0 in a request line", "GET /index.html HTTP/2.0\r\nHost: box\r\n\r\n", version,
         nullptr},
        {"an empty target", "GET  HTTP/1.1\r\nHost: box\r\n\r\n", bad, nullptr},
        {"a head of four bytes", "GET \r\n\r\n", bad, nullptr},
        {"a target without a version", "GET /\r\n\r\n", bad, nullptr},
        {"an empty version", "GET / \r\n\r\n", bad, nullptr},
        // The target's bytes: a proxy may split the line at a control or read high bytes
        // otherwise.
        {"vertical tabs that a proxy reads as a second request line",
         line("/index.html\vHTTP/1.1\v/other.html"), bad, nullptr},
        {"a tab in the target", line("/index.html\tx"), bad, nullptr},
        {"the first control byte after NUL", line("/index.html\x01"), bad, nullptr},
        {"the last control byte", line("/index\x1f.html"), bad, nullptr},
        {"a DEL", line("/index.html?q=\x7f"), bad, nullptr},
        {"the lowest high byte, in the query", line("/index.html?q=\x80"), bad, nullptr},
        {"the highest high byte", line("/index.html\xff"), bad, nullptr},
        {"UTF-8 as it is, not percent-encoded", line("/caf\xc3\xa9.html"), bad, nullptr},
        {"a control byte in an absolute target's host", line("http://box\x01/index.html"), bad,
         nullptr},
        {"marks outside a URI's grammar that clients send, in the query",
         line("/index.html?q=\"<>\\^`{|}~"), ok, "box"},
        {"the same marks in the path, left to the file handling", line("/a\"<>\\^`{|}.html"),
         "HTTP/1.1 403 Forbidden\r\n", "box", "/a\"<>\\^`{|}.html"},
        // An absolute target names its host, whatever the Host field says.
        {"an absolute target",
         "GET http://localhost:8754/index.html HTTP/1.1\r\nHost: evil.example\r\n\r\n", ok,
         "localhost:8754"},
        {"an absolute target without Host", "GET http://box/index.html HTTP/1.1\r\n\r\n", ok,
         "box"},
        {"an absolute target's scheme in any case", "GET HTTP://box/index.html HTTP/1.1\r\n\r\n",
         ok, "box"},
        {"an absolute target without a path", "GET http://box HTTP/1.1\r\n\r\n", ok, "box", "/"},
        {"an absolute target with a query but no path", "GET http://box?x=1 HTTP/1.1\r\n\r\n", ok,
         "box", "/"},
        {"another scheme", "GET https://box/index.html HTTP/1.1\r\nHost: box\r\n\r\n", bad,
         nullptr},
        {"an http target without its slashes", "GET http:/index.html HTTP/1.1\r\nHost: box\r\n\r\n",
         bad, nullptr},
        {"an http target without a host", "GET http:///index.html HTTP/1.1\r\nHost: box\r\n\r\n",
         bad, nullptr},
        {"a target of no form is left to the file handling",
         "GET index.html HTTP/1.1\r\nHost: box\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n", "box",
         "index.html"},
    };
    for (const Case& c : cases) {
        const std::size_t before = seen().size();
        const std::string reply = exchange(c.request);
        EXPECT_EQ(reply.rfind(c.reply_starts, 0), 0u) << c.comment << ": " << reply;
        EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1) << c.comment;
        const auto all = seen();
        if (c.host == nullptr) {
            EXPECT_EQ(all.size(), before) << c.comment;
        } else if (all.size() == before + 1) {
            EXPECT_EQ(all.back().host, c.host) << c.comment;
            EXPECT_EQ(all.back().path, c.path) << c.comment;
        } else {
            ADD_FAILURE() << c.comment << ": the callback saw " << all.size() - before;
        }
    }
}

// A kept-alive GET that announces a body holding a second request: one answer, 400, and the
// connection ends; the body is never read as a request.
TEST_F(HttpdServerTest, ABodyIsNeverReadAsTheNextRequest) {
    start_recording();
    const std::string inner = "GET /index.html HTTP/1.1\r\nHost: box\r\nX: 12345\r\n\r\n";
    ASSERT_EQ(inner.size(), 49u);
    const int fd = connect_loopback(m_port);
    ASSERT_GE(fd, 0);
    send_text(fd,
              "GET /index.html HTTP/1.1\r\nHost: box\r\nConnection: keep-alive\r\n"
              "Content-Length: " +
                  std::to_string(inner.size()) + "\r\n\r\n" + inner);
    const std::string reply = read_until_closed(fd, kServerWait);
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
    EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1) << reply;
    EXPECT_TRUE(closed_without_reply(fd, milliseconds(0))) << "the stream has ended";
    EXPECT_TRUE(seen().empty());
    ::close(fd);
}

TEST_F(HttpdServerTest, CallbackSeesPathDecodedVariablesAndAllHeaders) {
    start_recording();
    exchange(
        "GET /index.html?x=1&y=hello+world&z=%41%62&w=%2541 HTTP/1.1\r\nHost: box\r\n"
        "Origin: http://box\r\nReferer: http://box/settings.html\r\n"
        "X-Requested-With: XMLHttpRequest\r\n\r\n");
    exchange("GET /index.html HTTP/1.1\r\nUser-Agent: t\r\n\r\n");
    const auto all = seen();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].path, "/index.html");
    EXPECT_EQ(all[0].variables,
              (std::vector<std::string>{"x=1", "y=hello world", "z=Ab", "w=%41"}));
    EXPECT_EQ(all[0].host, "box");
    EXPECT_EQ(all[0].headers,
              "Host: box\r\nOrigin: http://box\r\nReferer: http://box/settings.html\r\n"
              "X-Requested-With: XMLHttpRequest");
    EXPECT_TRUE(all[1].variables.empty());
    EXPECT_EQ(all[1].host, "<null>");
}

// An answer the owner's callback made ends its connection even when it asked to keep it: the
// second request, pipelined behind, is never read.
TEST_F(HttpdServerTest, TheOwnersAnswerEndsItsConnection) {
    __httpdConfig config;
    config.cache_files = true;
    config.request_callback = [this](int socket, const sockaddr_storage&, const char* path,
                                     const char**, int, char*, char*) {
        if (std::string_view(path) != "/own") {
            return 0;
        }
        m_server.handle_file(socket, "/index.html", nullptr, 1);
        return 1;
    };
    start(config);
    m_server.cache_string("index.html", "<p>hi</p>");
    const std::string kept = "GET /own HTTP/1.1\r\nHost: box\r\nConnection: keep-alive\r\n\r\n";
    const std::string reply = exchange(kept + kept);
    EXPECT_EQ(count_of(reply, "HTTP/1.1 200 OK"), 1) << reply;
}

TEST_F(HttpdServerTest, KeepAliveCarriesAtMostTwoRequests) {
    start_recording();
    m_server.cache_string("other.html", "<p>other</p>");
    const auto kept = [](const char* path) {
        return std::string("GET ") + path +
               " HTTP/1.1\r\nHost: box\r\nConnection: keep-alive\r\n\r\n";
    };
    // All three in one write: the second is answered from what followed the first, in order,
    // the third never.
    const std::string reply =
        exchange(kept("/index.html") + kept("/other.html") + kept("/index.html"));
    EXPECT_EQ(count_of(reply, "HTTP/1.1 200 OK"), 2) << reply;
    EXPECT_LT(reply.find("<p>hi</p>"), reply.find("<p>other</p>")) << reply;
    EXPECT_NE(reply.find("<p>other</p>"), std::string::npos) << reply;
    EXPECT_EQ(count_of(reply, "Connection: keep-alive"), 1);
    EXPECT_EQ(count_of(reply, "Connection: close"), 1);  // the last reply says so
    EXPECT_EQ(seen().size(), 2u);

    // Without keep-alive the second request on the connection is not read.
    const std::string plain = "GET /index.html HTTP/1.1\r\nHost: box\r\n\r\n";
    EXPECT_EQ(count_of(exchange(plain + plain), "HTTP/1.1 200 OK"), 1);
}

// A head not complete within its deadline, counted from the accept (from the last answer for a
// kept-alive connection) however the client spreads its bytes, is closed without a reply.
TEST_F(HttpdServerTest, HeadsNotCompleteInTimeAreClosed) {
    const milliseconds deadline(800);
    m_timing.head_deadline = deadline;
    start_recording();
    const auto begun = std::chrono::steady_clock::now();
    const int silent = connect_loopback(m_port);
    send_text(silent, "GET / HTTP/1.1\r\n");
    const int dribbling = connect_loopback(m_port);
    const int kept = connect_loopback(m_port);
    send_text(kept, "GET /index.html HTTP/1.1\r\nHost: box\r\nConnection: keep-alive\r\n\r\n");
    std::atomic<bool> done{false};
    std::atomic<bool> dribbled_all{false};
    // 37 bytes, one each 100 ms: complete only after several deadlines.
    std::thread dribbler([&] {
        for (const char c : std::string("GET /index.html HTTP/1.1\r\nH: v\r\n\r\n")) {
            if (done || ::send(dribbling, &c, 1, MSG_NOSIGNAL) <= 0) {
                return;
            }
            std::this_thread::sleep_for(milliseconds(100));
        }
        dribbled_all = true;
    });
    EXPECT_EQ(count_of(read_one_reply(kept), "HTTP/1.1 200 OK"), 1);
    EXPECT_TRUE(closed_without_reply(silent));
    EXPECT_TRUE(closed_without_reply(dribbling));
    EXPECT_FALSE(dribbled_all.load()) << "closed at its deadline, not when it stopped sending";
    EXPECT_GE(std::chrono::steady_clock::now() - begun, deadline);
    EXPECT_TRUE(closed_without_reply(kept)) << "idle after its answer";
    done = true;
    dribbler.join();
    for (const int fd : {silent, dribbling, kept}) {
        ::close(fd);
    }
}

// One client never reads its download, one reads a little now and then: stop() cuts both short
// instead of waiting for the time their answers may take or for the whole download, and closes
// the connections that wait for a handler and for their heads.
TEST_F(HttpdServerTest, StopIsPromptWhateverTheClientsDo) {
    __httpdConfig config;
    config.cache_files = true;
    // Holds both handlers until the stop has begun, so that a third head waits in the queue.
    config.request_callback = [this](int socket, const sockaddr_storage&, const char* path,
                                     const char**, int, char*, char*) {
        if (std::string_view(path) != "/hold") {
            return 0;
        }
        eventually([this] { return !m_server.running(); }, std::chrono::seconds(60));
        http_200_echo(socket, "held");
        return 1;
    };
    start(config);
    m_server.cache_string("big.bin", std::string(8 * 1024 * 1024, 'b'));
    const std::string request = "GET /big.bin HTTP/1.1\r\nH: v\r\n\r\n";
    const int idle = connect_loopback(m_port);
    const int small = 4096;
    ::setsockopt(idle, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    send_text(idle, request);
    const int slow = connect_loopback(m_port);
    send_text(slow, request);

    std::atomic<bool> reading{true};
    std::atomic<std::size_t> received{0};
    std::thread reader([&] {
        char piece[1024];
        while (reading) {
            pollfd p{slow, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                const ssize_t got = ::recv(slow, piece, sizeof piece, 0);
                if (got <= 0) {
                    return;
                }
                received += static_cast<std::size_t>(got);
            }
            std::this_thread::sleep_for(milliseconds(20));  // about 50 KiB/s
        }
    });
    // Both answers are being written once both clients have had bytes of them.
    EXPECT_TRUE(eventually(
        [&] { return received > 0 && readable_now(idle) && m_server.writing_connections() == 2; },
        kServerWait));
    std::vector<int> holding;
    for (int i = 0; i < 2; ++i) {
        holding.push_back(connect_loopback(m_port));
        send_text(holding.back(), "GET /hold HTTP/1.1\r\nH: v\r\n\r\n");
    }
    EXPECT_TRUE(eventually([&] { return m_server.waiting_connections() == 0; }, kServerWait));
    const int queued = connect_loopback(m_port);
    send_text(queued, request);
    EXPECT_TRUE(eventually([&] { return m_server.waiting_connections() == 1; }, kServerWait));
    const int heading = connect_loopback(m_port);
    send_text(heading, "GET /");
    EXPECT_TRUE(eventually([&] { return m_server.pending_connections() == 1; }, kServerWait));

    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(m_server.stop(), 0);
    // Without the cut, the idle client's answer alone would take its 30 s; half of that
    // separates the two however loaded the machine is.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(15));
    reading = false;
    reader.join();
    EXPECT_LT(received.load(), 8u * 1024 * 1024) << "the download was cut short";
    EXPECT_TRUE(closed_without_reply(queued));
    EXPECT_TRUE(closed_without_reply(heading));
    holding.insert(holding.end(), {idle, slow, queued, heading});
    for (const int fd : holding) {
        ::close(fd);
    }
}

TEST_F(HttpdServerTest, Json2IsEchoedAfterTheCallbackLeavesIt) {
    start_recording();
    const std::string reply = exchange("GET /json2?a=1 HTTP/1.1\r\nHost: box\r\n\r\n");
    EXPECT_EQ(reply,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n"
              "Connection: close\r\n\r\n/json2");
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].path, "/json2");
}

// The owner's peer rule, through the callback: every route of the server answers only what the
// callback lets through, the server's own "/json2" and the cache included.
TEST_F(HttpdServerTest, CallbackRefusalCoversEveryRoute) {
    __httpdConfig config;
    config.cache_files = true;
    config.lan_only = 1;
    std::atomic<int> refused{0};
    config.request_callback = [&](int socket, const sockaddr_storage& peer, const char*,
                                  const char**, int, char*, char*) {
        // Treat the loopback peer as foreign.
        const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
        if (m_server.config().lan_only && peer.ss_family == AF_INET &&
            in->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
            ++refused;
            http_200_echo(socket, "refused");
            return 1;
        }
        return 0;
    };
    start(config);
    m_server.cache_string("flights.json", "{}");
    for (const char* path : {"/json2", "/flights.json", "/index.html", "/"}) {
        const std::string reply =
            exchange(std::string("GET ") + path + " HTTP/1.1\r\nH: v\r\n\r\n");
        EXPECT_NE(reply.find("\r\n\r\nrefused"), std::string::npos) << path << ": " << reply;
        EXPECT_EQ(reply.find("{}"), std::string::npos) << path;
    }
    EXPECT_EQ(refused.load(), 4);
}

// Each request on a connection of its own, all of them open at once: every one is answered,
// however long it waits for one of the two handlers.
TEST_F(HttpdServerTest, SimultaneousRequestsAreAllAnswered) {
    start_recording();
    std::vector<int> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(connect_loopback(m_port));
    }
    for (const int fd : clients) {
        send_text(fd, "GET /index.html HTTP/1.1\r\nHost: box\r\nConnection: close\r\n\r\n");
    }
    for (const int fd : clients) {
        const std::string reply = read_until_closed(fd, std::chrono::seconds(10));
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
        ::close(fd);
    }
    EXPECT_EQ(seen().size(), 16u);
}

// While the one handler is busy, sixteen connections with complete heads wait in the queue and
// as many as the accept thread holds wait with it; none is closed for want of room, and while
// they fill its room no new connection is taken. All are served in the order they came.
TEST_F(HttpdServerTest, CompleteHeadsWaitInOrderAndAreNeverClosedForRoom) {
    m_timing.head_deadline = std::chrono::seconds(30);
    __httpdConfig config;
    std::mutex gate;
    std::condition_variable opened;
    bool release = false;
    std::vector<std::string> order;
    config.request_callback = [&](int socket, const sockaddr_storage&, const char* path,
                                  const char**, int, char*, char*) {
        {
            std::unique_lock lock(gate);
            order.emplace_back(path);
            opened.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        }
        http_200_echo(socket, path);
        return 1;
    };
    start(config, 1);
    const int first = connect_loopback(m_port);
    send_text(first, "GET /first HTTP/1.1\r\nH: v\r\n\r\n");
    ASSERT_TRUE(eventually(
        [&] {
            const std::lock_guard lock(gate);
            return !order.empty();
        },
        kServerWait));
    const unsigned held = chttpserver::kAcceptQueueRoom + chttpserver::kPendingRoom;
    std::vector<int> waiting;
    for (unsigned i = 0; i < held + 2; ++i) {
        waiting.push_back(connect_loopback(m_port));
        send_text(waiting.back(), "GET /" + std::to_string(i) + " HTTP/1.1\r\nH: v\r\n\r\n");
        if (i < held) {
            // One at a time, so that the order they are taken in is the order they came in.
            ASSERT_TRUE(eventually(
                [&] {
                    return m_server.waiting_connections() + m_server.pending_connections() == i + 1;
                },
                kServerWait))
                << i;
        }
    }
    EXPECT_EQ(m_server.waiting_connections(), chttpserver::kAcceptQueueRoom);
    EXPECT_EQ(m_server.pending_connections(), chttpserver::kPendingRoom);
    {
        const std::lock_guard lock(gate);
        release = true;
    }
    opened.notify_all();

    EXPECT_NE(read_until_closed(first).find("\r\n\r\n/first"), std::string::npos);
    std::vector<std::string> expected{"/first"};
    for (unsigned i = 0; i < waiting.size(); ++i) {
        const std::string path = "/" + std::to_string(i);
        const std::string reply = read_until_closed(waiting[i], std::chrono::seconds(10));
        EXPECT_NE(reply.find("\r\n\r\n" + path), std::string::npos) << path << ": " << reply;
        expected.push_back(path);
    }
    const std::lock_guard lock(gate);
    EXPECT_EQ(order, expected);
    for (int fd : waiting) {
        ::close(fd);
    }
    ::close(first);
}

// When the accept thread's room is full, a new connection takes the place of the one that has
// waited longest for its head; the others stay.
TEST_F(HttpdServerTest, FullRoomClosesTheLongestWaitingHead) {
    m_timing.head_deadline = std::chrono::seconds(30);
    start_recording(1);
    std::vector<int> heading;
    for (unsigned i = 0; i < chttpserver::kPendingRoom; ++i) {
        heading.push_back(connect_loopback(m_port));
        // Bytes of a head do not make a connection younger.
        send_text(heading.back(), "GET / HT");
        ASSERT_TRUE(
            eventually([&] { return m_server.pending_connections() == i + 1; }, kServerWait));
    }
    const std::string reply = exchange("GET /index.html HTTP/1.1\r\nHost: box\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_TRUE(closed_without_reply(heading.front()));
    for (std::size_t i = 1; i < heading.size(); ++i) {
        EXPECT_FALSE(readable_now(heading[i])) << i;
    }
    for (const int fd : heading) {
        ::close(fd);
    }
}

// After its answer a kept-alive connection waits for its next request with the accept thread,
// not in its handler: the one handler serves another client meanwhile, and then the second
// request too.
TEST_F(HttpdServerTest, KeptAliveConnectionWaitsWithoutItsHandler) {
    m_timing.head_deadline = std::chrono::seconds(30);
    start_recording(1);
    const std::string kept_request =
        "GET /index.html HTTP/1.1\r\nHost: box\r\nConnection: keep-alive\r\n\r\n";
    const int kept = connect_loopback(m_port);
    send_text(kept, kept_request);
    const std::string first = read_one_reply(kept);
    EXPECT_NE(first.find("Connection: keep-alive\r\n"), std::string::npos) << first;
    const std::string other = exchange("GET /index.html HTTP/1.1\r\nHost: box\r\n\r\n");
    EXPECT_EQ(other.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << other;
    send_text(kept, kept_request);
    const std::string second = read_until_closed(kept, std::chrono::seconds(10));
    EXPECT_EQ(second.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << second;
    EXPECT_NE(second.find("Connection: close\r\n"), std::string::npos) << second;
    ::close(kept);
}

// A second request that a client sends on its kept-alive connection shortly after the first
// answer is answered, however busy other clients keep the handlers.
TEST_F(HttpdServerTest, SecondRequestsAreAnsweredUnderLoad) {
    m_timing.head_deadline = std::chrono::seconds(30);
    start_recording();
    const std::string kept_request =
        "GET /index.html HTTP/1.1\r\nHost: box\r\nConnection: keep-alive\r\n\r\n";
    std::atomic<bool> loading{true};
    std::vector<std::thread> load;
    for (int i = 0; i < 6; ++i) {
        load.emplace_back([&] {
            while (loading) {
                const int fd = connect_loopback(m_port);
                send_text(fd, "GET /index.html HTTP/1.1\r\nHost: box\r\n\r\n");
                read_until_closed(fd, std::chrono::seconds(10));
                ::close(fd);
            }
        });
    }
    int answered = 0;
    for (int i = 0; i < 10; ++i) {
        const int fd = connect_loopback(m_port);
        send_text(fd, kept_request);
        EXPECT_EQ(count_of(read_one_reply(fd), "HTTP/1.1 200 OK"), 1);
        // The client's own pause before its next request.
        std::this_thread::sleep_for(milliseconds(30));
        send_text(fd, kept_request);
        answered += count_of(read_until_closed(fd, std::chrono::seconds(10)), "HTTP/1.1 200 OK");
        ::close(fd);
    }
    loading = false;
    for (auto& thread : load) {
        thread.join();
    }
    EXPECT_EQ(answered, 10);
}

// Waits long enough that a stop which sat them out could never pass for a prompt one, however
// loaded the machine.
HttpServerTiming long_waits() {
    HttpServerTiming timing;
    timing.accept_tick = std::chrono::seconds(60);
    timing.queue_wait = std::chrono::seconds(60);
    return timing;
}
constexpr auto kPromptStop = std::chrono::seconds(30);

TEST(HttpdLifeCycle, StartStopResults) {
    chttpserver server;
    server.set_timing(long_waits());
    EXPECT_EQ(server.stop(), -1);  // never started

    __httpdConfig config;
    config.quiet = true;
    server.init(config);  // family unset
    EXPECT_EQ(server.start(2), -1);

    config.listen_address = loopback_address(free_loopback_port());
    server.init(config);
    ASSERT_EQ(server.start(2), 2);
    EXPECT_EQ(server.start(2), -1);  // already started
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(server.stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, kPromptStop);  // not a tick or queue wait
    EXPECT_EQ(server.stop(), -1);
    ASSERT_EQ(server.start(1), 1);  // can run again
    EXPECT_EQ(server.stop(), 0);
}

// The process-wide stop request (here a test's own outer request) ends the server's threads
// without its owner calling stop().
TEST(HttpdLifeCycle, OuterStopRequestEndsTheServer) {
    kivo::libcommon::StopSignal outer;
    chttpserver server(outer);
    server.set_timing(long_waits());
    __httpdConfig config;
    config.quiet = true;
    config.listen_address = loopback_address(0);
    server.init(config);
    ASSERT_EQ(server.start(2), 2);
    ASSERT_TRUE(eventually([&] { return server.listening_port() != 0; }, kServerWait))
        << "server listens";
    const std::uint16_t port = server.listening_port();

    outer.request_from_signal();  // what the signal handler does
    // The accept thread watches the descriptor, so it closes the listener although its tick is
    // far off.
    EXPECT_TRUE(eventually(
        [&] {
            const int fd = connect_loopback(port);
            if (fd >= 0) {
                ::close(fd);
            }
            return fd < 0;
        },
        kPromptStop))
        << "the listener was closed";
    outer.request();  // what the main thread then does: the handlers' queue waits end too
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(server.stop(), 0);
    // Well before the handlers' queue wait.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, kPromptStop);
    ASSERT_EQ(server.start(1), 1);
    EXPECT_EQ(server.stop(), 0) << "a stopped process's server starts and ends at once";
}

TEST(HttpdLifeCycle, PortInUseGivesUpAfterTheBindWaits) {
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const std::uint16_t port = free_loopback_port();
    const sockaddr_storage address = loopback_address(port);
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_in)), 0);
    ::listen(holder, 1);

    chttpserver server;
    __httpdConfig config;
    config.listen_address = address;
    config.quiet = true;
    server.init(config);
    HttpServerTiming timing;
    // The real waits, 1 to 31 s in steps of 5, scaled down a thousand times.
    timing.bind_first_wait = milliseconds(1);
    timing.bind_wait_step = milliseconds(5);
    timing.bind_give_up_wait = milliseconds(36);
    timing.queue_wait = milliseconds(50);
    server.set_timing(timing);
    testing::internal::CaptureStderr();
    ASSERT_EQ(server.start(2), 2);
    EXPECT_TRUE(eventually([&] { return !server.running(); }, kServerWait));
    EXPECT_EQ(server.stop(), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "[w]bind function failed"), 7) << log;
    EXPECT_EQ(count_of(log, "[e]bind function failed"), 1) << log;
    EXPECT_EQ(server.stop(), -1);
    ::close(holder);
}

TEST(HttpdLifeCycle, ListensOnIpv6WithBothVersions) {
    chttpserver server;
    __httpdConfig config;
    config.quiet = true;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&config.listen_address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = 0;  // the kernel chooses
    in6->sin6_addr = in6addr_any;
    config.request_callback = [](int socket, const sockaddr_storage& peer, const char*,
                                 const char**, int, char*, char*) {
        // An IPv4 client arrives as a mapped IPv6 peer.
        http_200_echo(socket, peer.ss_family == AF_INET6 ? "v6" : "v4");
        return 1;
    };
    server.init(config);
    ASSERT_EQ(server.start(1), 1);
    ASSERT_TRUE(eventually([&] { return server.listening_port() != 0; }, kServerWait))
        << "server listens";
    const int fd = connect_loopback(server.listening_port());
    send_text(fd, "GET / HTTP/1.1\r\nH: v\r\n\r\n");
    const std::string reply = read_until_closed(fd, std::chrono::seconds(10));
    ::close(fd);
    EXPECT_NE(reply.find("\r\n\r\nv6"), std::string::npos) << reply;
    server.stop();
}

}  // namespace
