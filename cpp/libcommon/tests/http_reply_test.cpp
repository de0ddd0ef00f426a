// The embedded HTTP server's replies, byte for byte.

#include <gtest/gtest.h>
#include <libcommon/http_reply.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

#include "http_answer.h"

namespace {

using libcommon_impl::Answer;

// The bytes of the answer one reply function builds.
std::string written(const std::function<int(Answer&)>& reply) {
    // The reply's return value is dropped here, so tests that go through this helper compare bytes
    // only; the socket tests further down compare the return values.
    Answer answer;
    reply(answer);
    return answer.bytes;
}

TEST(HttpReplies, CannedRepliesByteExact) {
    struct Case {
        // The reply functions also have a form taking a socket number, so this exact pointer type
        // is what selects the Answer form for each name in the table.
        int (*reply)(Answer&);
        // Compared as a C string, so this table suits only replies without a NUL byte.
        // Content-Length has to follow the body: "BAD REQUEST :>" is 11 + 3 = 14 bytes.
        const char* text;
    };
    const Case cases[] = {
        {http_400_bad_request,
         "HTTP/1.1 400 Bad Request\r\nContent-Length: 14\r\nConnection: close\r\n\r\nBAD REQUEST "
         ":>"},
        {http_403_forbidden,
         "HTTP/1.1 403 Forbidden\r\nContent-Length: 12\r\nConnection: close\r\n\r\nFORBIDDEN :>"},
        {http_404_not_found,
         "HTTP/1.1 404 Not Found\r\nContent-Length: 12\r\nConnection: close\r\n\r\nNOT FOUND :>"},
        {http_500_internal_server_error,
         "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 7\r\nConnection: close\r\n\r\n"
         "Oops :/"},
        {http_501_not_implemented,
         "HTTP/1.1 501 Not Implemented\r\nContent-Length: 18\r\nConnection: close\r\n\r\n"
         "NOT IMPLEMENTED :("},
        {http_503_service_unavailable,
         "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nRetry-After: "
         "1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nBusy\n"},
        {http_505_version_not_supported,
         "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Length: 24\r\nConnection: "
         "close\r\n\r\nVERSION NOT SUPPORTED :("},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(written(c.reply), c.text);
    }
}

TEST(HttpReplies, FormattedReplies) {
    EXPECT_EQ(written([](Answer& a) { return http_200_echo(a, "hello"); }),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
              "Connection: close\r\n\r\nhello");
    // The third argument caps the body, and Content-Length follows the cap: 2 of the 5 bytes of
    // "hello" go out as "he" with length 2.
    EXPECT_EQ(written([](Answer& a) { return http_200_echo(a, "hello", 2); }),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
              "Connection: close\r\n\r\nhe");
    // The explicit length keeps the NUL inside the string; built from the literal alone it would
    // end after "a". The expected reply is joined as a std::string too, so all three body bytes
    // are compared.
    const std::string binary("a\0b", 3);
    EXPECT_EQ(written([&](Answer& a) { return http_200_file(a, binary.data(), 3, "image/png"); }),
              "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 3\r\n"
              "Connection: close\r\n\r\n" +
                  binary);
    // A redirect has no body but still states Content-Length: 0, and the query part of the
    // location is passed through unchanged.
    EXPECT_EQ(written([](Answer& a) { return http_302_redirect(a, "/restart.html?settings=1"); }),
              "HTTP/1.1 302 Found\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
              "Location: /restart.html?settings=1\r\nConnection: close\r\n\r\n");
    // The owner's documents also refuse every frame, and the two refusals reach the browser
    // as separate header lines.
    EXPECT_EQ(written([](Answer& a) { return http_200_document(a, "<p>", 3, "text/html"); }),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 3\r\n"
              "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n<p>");
}

TEST(HttpReplies, HeaderValues) {
    // The header is sized to a long location: nothing is cut, the empty line ends it.
    const std::string long_location(600, 'l');
    EXPECT_EQ(written([&](Answer& a) { return http_302_redirect(a, long_location.c_str()); }),
              "HTTP/1.1 302 Found\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
              "Location: " +
                  long_location + "\r\nConnection: close\r\n\r\n");

    // A line break in a value would add header lines: refused with 500.
    const std::function<int(Answer&)> refused[] = {
        [](Answer& a) { return http_302_redirect(a, "/\r\nSet-Cookie: x=1"); },
        [](Answer& a) { return http_302_redirect(a, "/\nX: 1"); },
        [](Answer& a) { return http_200_file(a, "x", 1, "text/html\r\nSet-Cookie: x=1"); },
        [](Answer& a) { return http_200_file(a, "x", 1, "text/html\rX: 1"); },
    };
    // The four cases cover CR LF, a bare LF and a bare CR, in the Location and in the Content-Type
    // value, since each of these can be read as the end of a header line.
    for (const auto& reply : refused) {
        const std::string text = written(reply);
        // rfind with position 0 can match only at the very start, so this is a prefix test on the
        // status line; the rest of the 500 reply is left open.
        EXPECT_EQ(text.rfind("HTTP/1.1 500 ", 0), 0u) << text;
        EXPECT_EQ(text.find("Set-Cookie"), std::string::npos);
    }
}

TEST(HttpReplies, SocketFormsBuildTheAnswerOfTheirSocketOnly) {
    // The owner's callbacks name their request by its socket. Their replies go into the answer
    // the handler builds for that socket; with none being built, nothing reaches the socket.
    int pair[2];
    // pair[0] plays a socket for which no answer is being built. Whatever was written to it would
    // become readable at pair[1], which is polled below.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Open descriptors as the builders' keys, so that none can be the pair's.
    int named[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, named), 0);
    // Both answers are declared outside the block because they are read after the builders have
    // been destroyed.
    Answer outer;
    Answer inner;
    bool after_inner = false;
    {
        const libcommon_impl::AnswerBuilder outer_builder(named[0], outer);
        // Both builders are alive at once, so a reply has to be matched by its descriptor. The 404
        // for named[0] must land in outer although inner's builder was opened last.
        const libcommon_impl::AnswerBuilder inner_builder(named[1], inner);
        EXPECT_GT(http_404_not_found(named[0]), 0);
        // No builder holds pair[0], so the reply is dropped and reported as -1, where a reply that
        // found its answer returns a positive number.
        EXPECT_EQ(http_200_echo(pair[0], "lost"), -1);
        // With a builder open for the socket, the action is stored with that answer instead of
        // being run, and it adds no bytes to it.
        http_after_reply(named[1], [&] { after_inner = true; });
    }
    EXPECT_EQ(outer.bytes, written([](Answer& answer) { return http_404_not_found(answer); }));
    EXPECT_EQ(inner.bytes, "");
    EXPECT_FALSE(after_inner);  // once the answer has gone out
    inner.run_action();
    EXPECT_TRUE(after_inner);
    // A timeout of 0 makes poll return at once, and a result of 0 means nothing is readable: the
    // "lost" reply was not written to the socket.
    pollfd readable{pair[1], POLLIN, 0};
    EXPECT_EQ(::poll(&readable, 1, 0), 0);
    bool at_once = false;
    // No builder is open for this socket, so there is no answer to wait for and the action runs
    // before the call returns.
    http_after_reply(pair[0], [&] { at_once = true; });
    EXPECT_TRUE(at_once);
    for (const int descriptor : {pair[0], pair[1], named[0], named[1]}) {
        ::close(descriptor);
    }
}

// One reply written once, called in its socket form and in its answer form.
struct BothForms {
    const char* comment;
    std::function<int(int)> by_socket;
    std::function<int(Answer&)> by_answer;
};
template <typename Reply>
BothForms both(const char* comment, Reply reply) {
    // The same generic lambda is copied into both members. Each std::function instantiates it with
    // its own argument type, int or Answer&, and so picks the matching overload of the reply
    // inside.
    return {comment, reply, reply};
}

TEST(HttpReplies, SocketFormsAddWhatTheirAnswerFormsAdd) {
    // The file case captures this string by reference, so it must outlive the table of cases.
    const std::string binary("a\0b", 3);
    const BothForms cases[] = {
        both("400", [](auto&& to) { return http_400_bad_request(to); }),
        both("403", [](auto&& to) { return http_403_forbidden(to); }),
        both("404", [](auto&& to) { return http_404_not_found(to); }),
        both("500", [](auto&& to) { return http_500_internal_server_error(to); }),
        both("501", [](auto&& to) { return http_501_not_implemented(to); }),
        both("503", [](auto&& to) { return http_503_service_unavailable(to); }),
        both("505", [](auto&& to) { return http_505_version_not_supported(to); }),
        both("echo, cut", [](auto&& to) { return http_200_echo(to, "hello", 2); }),
        both("echo, a view",
             [](auto&& to) { return http_200_echo(to, std::string_view("hello")); }),
        both("file", [&](auto&& to) { return http_200_file(to, binary.data(), 3, "image/png"); }),
        both("redirect", [](auto&& to) { return http_302_redirect(to, "/restart.html"); }),
        both("document", [](auto&& to) { return http_200_document(to, "<p>", 3, "text/html"); }),
    };
    // The number serves only as the key that joins builder and reply; the test opens no descriptor
    // for it. Both uses below must pass the same value, or the reply finds no answer.
    constexpr int kSocket = 1000;
    for (const BothForms& c : cases) {
        Answer built;
        int result = 0;
        {
            const libcommon_impl::AnswerBuilder builder(kSocket, built);
            // The result is kept outside the block so that it can be compared once the builder is
            // gone and the answer is finished.
            result = c.by_socket(kSocket);
        }
        Answer direct;
        EXPECT_EQ(result, c.by_answer(direct)) << c.comment;
        EXPECT_EQ(built.bytes, direct.bytes) << c.comment;
        // Two empty answers would also compare equal, so this rules out a pass in which neither
        // form wrote anything.
        EXPECT_FALSE(built.bytes.empty()) << c.comment;
    }
}

}  // namespace
