// The embedded HTTP server's request parsing: scan, request line, headers, query variables, types.

#include <gtest/gtest.h>
#include <libcommon/chttpserver.h>
#include <libcommon/http_request.h>

#include <map>
#include <string>
#include <vector>

namespace {

using libcommon_impl::RequestScan;

TEST(HttpScanRequest, FirstBytesDecide) {
    struct Case {
        const char* comment;
        std::string received;
        RequestScan state;
        // The offset of the CR LF CR LF that ends the head. In "GET / HTTP/1.1\r\nHost: a\r\n\r\n"
        // the request line takes 14 bytes, its line end 2 and the header 7, which gives 23. It is
        // compared only for complete requests.
        std::size_t header_end;
    };
    // The rows show how early each verdict falls. POST and unknown methods are settled without an
    // empty line, while a GET waits for its whole head before its request line is judged.
    const Case cases[] = {
        {"four bytes are not enough to decide", "GET ", RequestScan::incomplete, 0},
        {"no empty line yet", "GET / HTTP/1.1\r\nHost: a\r\n", RequestScan::incomplete, 0},
        {"complete request", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", RequestScan::complete, 23},
        {"a second request after the first stays for later",
         "GET /a HTTP/1.1\r\nX: 1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", RequestScan::complete, 21},
        {"a head within ten bytes is judged at its empty line", "GET /\r\n\r\n",
         RequestScan::bad_request, 0},
        {"another version", "GET / HTTP/1.2\r\n\r\n", RequestScan::version_not_supported, 0},
        {"POST gets 501", "POST / HTTP/1.1\r\n", RequestScan::not_implemented, 0},
        {"PUT is closed", "PUT / HTTP/1.1\r\n\r\n", RequestScan::refused, 0},
        {"lower-case get is closed", "get / HTTP/1.1\r\n\r\n", RequestScan::refused, 0},
        {"POSTX is no POST", "POSTX / HTTP/1.1\r\n", RequestScan::refused, 0},
    };
    for (const Case& c : cases) {
        const auto scan = libcommon_impl::scan_request(c.received);
        EXPECT_EQ(scan.state, c.state) << c.comment;
        if (c.state == RequestScan::complete) {
            EXPECT_EQ(scan.header_end, c.header_end) << c.comment;
            // The four bytes of the empty line belong to this request. With header_end 21,
            // consumed is 25, exactly where the second GET of that case begins.
            EXPECT_EQ(scan.consumed, c.header_end + 4) << c.comment;
        }
    }
}

// Heads that two readers could take two ways are bad requests: a bad byte as soon as it has
// arrived, the rest once the head is complete.
TEST(HttpScanRequest, HeadsThatReadTwoWays) {
    using namespace std::string_literals;
    struct Case {
        const char* comment;
        // A std::string, so that the rows written with the s suffix keep their NUL and whatever
        // follows it; a plain C string would be cut there and the case would test nothing.
        std::string received;
        RequestScan state;
        // The offset of the request line's first byte, past any skipped empty lines. Rows that
        // leave it out expect 0.
        std::size_t start = 0;  // with complete
        // Counted from the start of the buffer, not from the request line: two skipped empty lines
        // take 4 bytes, so the head that would end at 23 ends at 27.
        std::size_t header_end = 0;
    };
    // Several rows come in pairs that differ only in what has arrived. A CR as the last byte may
    // still get its LF and is incomplete, but a CR followed by another byte is bad at once.
    // Likewise a NUL inside the head is bad, while one after the empty line must not spoil the
    // request before it.
    const Case cases[] = {
        {"a NUL before the head is complete", "GET / HTTP/1.1\r\nHost: a\0"s,
         RequestScan::bad_request},
        {"a NUL in the request line", "GET /\0"s, RequestScan::bad_request},
        {"a lone CR before the head is complete", "GET / HTTP/1.1\rHost", RequestScan::bad_request},
        {"a CR at the end waits for its LF", "GET / HTTP/1.1\r", RequestScan::incomplete},
        {"the empty line's last CR waits too", "GET / HTTP/1.1\r\nHost: a\r\n\r",
         RequestScan::incomplete},
        {"an LF without its CR", "GET / HTTP/1.1\nHost: a", RequestScan::bad_request},
        {"LF line endings to the end", "GET / HTTP/1.1\r\nHost: a\n\n", RequestScan::bad_request},
        {"a lone CR in a complete head", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n",
         RequestScan::bad_request},
        {"a blank before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n",
         RequestScan::bad_request},
        {"a tab before the colon", "GET / HTTP/1.1\r\nHost\t: a\r\n\r\n", RequestScan::bad_request},
        {"a blank inside the name", "GET / HTTP/1.1\r\nX Host: a\r\n\r\n",
         RequestScan::bad_request},
        {"a folded line", "GET / HTTP/1.1\r\nHost: a\r\n\tb\r\n\r\n", RequestScan::bad_request},
        {"a blank before the first header line", "GET / HTTP/1.1\r\n Host: a\r\n\r\n",
         RequestScan::bad_request},
        {"two Host lines, names compared without case",
         "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\nhOST: b\r\n\r\n", RequestScan::bad_request},
        {"a name that only ends in Host is another name",
         "GET / HTTP/1.1\r\nX-Forwarded-Host: a\r\nHost: b\r\n\r\n", RequestScan::complete, 0, 44},
        {"blanks after the colon are the value's", "GET / HTTP/1.1\r\nHost: \ta b\r\n\r\n",
         RequestScan::complete, 0, 26},
        {"blanks of the request line are its own, and make a fourth field",
         "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", RequestScan::bad_request},
        {"empty lines before the request line are skipped",
         "\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", RequestScan::complete, 4, 27},
        {"empty lines before a request line still to come", "\r\n\r", RequestScan::incomplete},
        {"empty lines before POST", "\r\nPOST / HTTP/1.1\r\n", RequestScan::not_implemented},
        {"an empty line of a bare LF leaves no method", "\nGET / HTTP/1.1\r\n\r\n",
         RequestScan::refused},
        {"a method is known once it is no GET or POST", "PU", RequestScan::refused},
        {"a NUL of the next request is the next request's",
         "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /\0"s, RequestScan::complete, 0, 23},
    };
    for (const Case& c : cases) {
        const auto scan = libcommon_impl::scan_request(c.received);
        EXPECT_EQ(scan.state, c.state) << c.comment;
        if (c.state == RequestScan::complete) {
            EXPECT_EQ(scan.start, c.start) << c.comment;
            EXPECT_EQ(scan.header_end, c.header_end) << c.comment;
            // Skipped empty lines are consumed along with the request: with start 4 and header_end
            // 27, 31 bytes are used up, not 27.
            EXPECT_EQ(scan.consumed, c.header_end + 4) << c.comment;
        }
    }
}

TEST(HttpParseRequest, RequestLineTable) {
    struct Case {
        const char* comment;
        std::string text;  // as the handler passes it: cut before the empty line
        int result;
        HTTP_REQUEST_TYPE method;
        const char* path;
        const char* query;  // null: none
        const char* headers;
    };
    // Spaces are counted strictly: a doubled or trailing one makes the line malformed instead of
    // being collapsed. Only the first "?" splits, so "/a?x=1?y" gives the path "/a" and the query
    // "x=1?y".
    const Case cases[] = {
        {"plain GET", "GET /index.html HTTP/1.1\r\nHost: box", 0, HTTP_REQUEST_TYPE::GET,
         "/index.html", nullptr, "Host: box"},
        {"query split at the first ?", "GET /a?x=1?y HTTP/1.1\r\nH: v", 0, HTTP_REQUEST_TYPE::GET,
         "/a", "x=1?y", "H: v"},
        {"empty query", "GET /a? HTTP/1.0\r\nH: v", 0, HTTP_REQUEST_TYPE::GET, "/a", "", "H: v"},
        {"POST parses", "POST /p HTTP/1.1\r\nH: v", 0, HTTP_REQUEST_TYPE::POST, "/p", nullptr,
         "H: v"},
        {"four fields", "GET /a b HTTP/1.1\r\nH: v", -1, HTTP_REQUEST_TYPE::OTHER, nullptr, nullptr,
         nullptr},
        {"two fields", "GET /a\r\nH: v", -1, HTTP_REQUEST_TYPE::OTHER, nullptr, nullptr, nullptr},
        {"double space", "GET  /a HTTP/1.1\r\nH: v", -1, HTTP_REQUEST_TYPE::OTHER, nullptr, nullptr,
         nullptr},
        {"trailing space", "GET /a HTTP/1.1 \r\nH: v", -1, HTTP_REQUEST_TYPE::OTHER, nullptr,
         nullptr, nullptr},
        {"a request line alone has no header lines", "GET /a?x HTTP/1.0", 0, HTTP_REQUEST_TYPE::GET,
         "/a", "x", ""},
        {"other method", "PUT / HTTP/1.1\r\nH: v", -1, HTTP_REQUEST_TYPE::OTHER, nullptr, nullptr,
         nullptr},
        {"lone CR at the end", "GET / HTTP/1.1\r", 0, HTTP_REQUEST_TYPE::GET, "/", nullptr, ""},
    };
    for (const Case& c : cases) {
        // The parser takes a mutable char pointer, so each case hands over its own copy, which
        // stays alive until the returned strings have been compared.
        std::string text = c.text;
        // Starts as GET so that the failing rows, which expect OTHER, prove that the parser set it
        // and did not merely leave it alone.
        HTTP_REQUEST_TYPE method = HTTP_REQUEST_TYPE::GET;
        const char* path = nullptr;
        char* query = nullptr;
        char* headers = nullptr;
        const int result = http_parse_request(text.data(), method, &path, &query, &headers);
        EXPECT_EQ(result, c.result) << c.comment;
        // After a failure only the method is checked; the path, query and headers of such rows are
        // not read.
        if (c.result != 0) {
            EXPECT_EQ(method, c.method) << c.comment;
            continue;
        }
        EXPECT_EQ(method, c.method) << c.comment;
        EXPECT_STREQ(path, c.path) << c.comment;
        // EXPECT_STREQ tells a null pointer from an empty string, which is the point here: "/a"
        // has no query at all, while "/a?" has an empty one.
        EXPECT_STREQ(query, c.query) << c.comment;
        EXPECT_STREQ(headers, c.headers) << c.comment;
    }
}

TEST(HttpRequestTarget, FormsAuthorityAndPath) {
    using Form = libcommon_impl::RequestTarget::Form;
    struct Case {
        const char* target;  // as the handler holds it, cut before its "?"
        Form form;
        const char* authority;
        const char* path;
    };
    const Case cases[] = {
        {"/index.html", Form::origin, "", "/index.html"},
        {"/", Form::origin, "", "/"},
        {"http://box:8754/a/b.html", Form::absolute, "box:8754", "/a/b.html"},
        {"hTTp://[::1]:8754/", Form::absolute, "[::1]:8754", "/"},
        {"http://box", Form::absolute, "box", "/"},               // no path: "/"
        {"http://user@box/a", Form::absolute, "user@box", "/a"},  // left to the Host check
        {"https://box/a", Form::invalid, "", ""},
        {"ftp+x.y-z://box/a", Form::invalid, "", ""},
        {"http:box/a", Form::invalid, "", ""},  // no authority
        {"http:///a", Form::invalid, "", ""},   // an empty host
        {"http://", Form::invalid, "", ""},
        {"index.html", Form::other, "", ""},     // no scheme: no colon
        {"1http://box/a", Form::other, "", ""},  // a scheme begins with a letter
        {"a/b:c", Form::other, "", ""},          // "/" is no scheme character
        {":x", Form::other, "", ""},
        {"*", Form::other, "", ""},
    };
    for (const Case& c : cases) {
        const auto target = libcommon_impl::read_target(c.target);
        EXPECT_EQ(target.form, c.form) << c.target;
        EXPECT_EQ(target.authority, c.authority) << c.target;
        EXPECT_EQ(target.path, c.path) << c.target;
    }
}

TEST(HttpHeaders, LookupAndKeepAlive) {
    // The block has no line end after its last header, and the Host value has blanks on both
    // sides: the lookup must cope with the first and trim the second.
    const std::string headers =
        "Host:  box:8754 \r\nX-Requested-With: XMLHttpRequest\r\nconnection: Keep-Alive";
    // The name is found in any case. value_or gives "-" for a missing header, so a failed lookup
    // shows up as a plain mismatch and not as access to an empty optional.
    EXPECT_EQ(libcommon_impl::find_header(headers, "host").value_or("-"), "box:8754");
    EXPECT_EQ(libcommon_impl::find_header(headers, "X-Requested-With").value_or("-"),
              "XMLHttpRequest");
    EXPECT_FALSE(libcommon_impl::find_header(headers, "Origin"));
    // The Connection header counts also as the block's last line.
    EXPECT_TRUE(libcommon_impl::wants_keep_alive(headers));
    EXPECT_FALSE(libcommon_impl::wants_keep_alive("Host: a\r\nConnection: close"));
    // The name must match as a whole: a search for the text "Connection: keep-alive" anywhere in
    // the block would wrongly accept this line.
    EXPECT_FALSE(libcommon_impl::wants_keep_alive("X-Connection: keep-alive"));
}

// Runs the server's query splitting and returns copies of the variables. A refused query becomes
// the single entry "<refused>", which keeps it distinct from an empty query.
std::vector<std::string> variables_of(const std::string& query) {
    char buffer[libcommon_impl::kQueryBufferBytes];
    const char* variables[libcommon_impl::kMaxVariables + 1] = {};
    const int count = libcommon_impl::http_query_variables(query.c_str(), buffer, variables);
    // A negative count means the query was refused, and it must be caught before the count is used
    // as the end of a range.
    if (count < 0)
        return {"<refused>"};
    // The strings are copied here because the buffer and the pointer array are local and end with
    // this call.
    return std::vector<std::string>(variables, variables + count);
}

TEST(HttpQueryVariables, DecodedOnce) {
    using V = std::vector<std::string>;
    // Splitting and decoding in one pass: "+" becomes a blank, and %41%62 becomes "Ab".
    EXPECT_EQ(variables_of("x=1&y=hello+world&z=%41%62"), (V{"x=1", "y=hello world", "z=Ab"}));
    // "&amp;" stands for a literal "&" inside the value and does not start a new variable.
    EXPECT_EQ(variables_of("v=a&amp;b"), (V{"v=a&b"}));
    // An empty query counts as one empty variable, not as none.
    EXPECT_EQ(variables_of(""), (V{""}));
    // An encoded percent sign stays a percent sign after the server's one decoding.
    EXPECT_EQ(variables_of("psk=%2541"), (V{"psk=%41"}));
    // An encoded plus stays a plus. Turning "+" into a blank after the percent decoding would lose
    // it.
    EXPECT_EQ(variables_of("a=%2B"), (V{"a=+"}));
    // A decoded NUL refuses the whole query: a reader of the C string would see the text cut.
    EXPECT_EQ(variables_of("a=b%00c"), (V{"<refused>"}));
    EXPECT_EQ(variables_of("host=x%00%0Akivokey=EVIL"), (V{"<refused>"}));  // a value cut short
    EXPECT_EQ(variables_of("x=1&kivo%00x=y"), (V{"<refused>"}));  // in a later variable's key
    EXPECT_EQ(variables_of("a=%00"), (V{"<refused>"}));           // the value's only byte
    EXPECT_EQ(variables_of("a=%0"), (V{"a=%0"}));  // no NUL: a percent without two digits stays
}

TEST(HttpQueryVariables, Limits) {
    std::string many;
    // Builds v0 to v63, one variable more than the 63 that are handed out separately.
    for (int i = 0; i < 64; ++i) {
        many += (i ? "&v" : "v") + std::to_string(i);
    }
    const auto variables = variables_of(many);
    // ASSERT stops the test here on a wrong size, so that back() below is not called on an empty
    // vector.
    ASSERT_EQ(variables.size(), 63u);
    EXPECT_EQ(variables.back(), "v62&v63");  // the 63rd keeps the rest

    // The longest query that fits has 2047 bytes; one more is refused as a whole and not cut.
    EXPECT_EQ(variables_of(std::string(2047, 'a')).front().size(), 2047u);
    EXPECT_EQ(variables_of(std::string(2048, 'a')), std::vector<std::string>{"<refused>"});
    // "&amp;" takes three bytes of the copy.
    EXPECT_EQ(variables_of(std::string(2044, 'a') + "&amp;").front(), std::string(2044, 'a') + "&");
    // 2045 + 3 is 2048, one byte too many, although the decoded text would be only 2046 bytes
    // long. The row above, with 2044 + 3 = 2047, just fits.
    EXPECT_EQ(variables_of(std::string(2045, 'a') + "&amp;"),
              std::vector<std::string>{"<refused>"});
}

TEST(HttpUrlDecode, HexDigitsEitherCase) {
    // Both %4a and %4A give "J"; "%zz" and the final "%" are not valid escapes and are copied as
    // they stand.
    EXPECT_EQ(chttpserver::url_decode("%4a%4A%zz%"), "JJ%zz%");
    // Unlike the query splitting above, this function leaves "+" alone.
    EXPECT_EQ(chttpserver::url_decode("a+b%2"), "a+b%2");
    // Here %00 decodes to a real NUL, since the refusal belongs to the query splitting. The
    // expected string needs its explicit length of 2 to contain that byte.
    EXPECT_EQ(chttpserver::url_decode("%00x"), std::string("\0x", 2));
}

TEST(HttpParseVariables, SplitsWithoutDecoding) {
    std::map<std::string, std::string> out;
    const char* texts[] = {"a=1", "a=2", "b", "", "k=v=w", "p=%41"};
    // The result counts the texts that hold a "=", repeats included: a=1, a=2, k=v=w and p=%41
    // make 4, though the map ends up with three keys. "b" and the empty text are passed over.
    EXPECT_EQ(chttpserver::parse_variables(texts, 6, out), 4);
    // For a repeated name the later value replaces the earlier one.
    EXPECT_EQ(out["a"], "2");
    // Only the first "=" separates name from value, so a value may contain more of them.
    EXPECT_EQ(out["k"], "v=w");
    EXPECT_EQ(out["p"], "%41");  // already decoded by the server: not decoded again
    // count() is used because out["b"] would itself insert the key whose absence is being checked.
    EXPECT_EQ(out.count("b"), 0u);
}

TEST(HttpContentType, ByLastExtension) {
    struct Case {
        const char* name;
        const char* type;
    };
    // A name without a dot is application/binary whatever default the caller gives. An unknown
    // last extension gets the default: "x.tar.gz" is judged by "gz", and "a.HTML" shows that
    // extensions are matched with their case.
    const Case cases[] = {
        {"README", "application/binary"},
        {"a.HTML", "text/plain"},
        {"x.tar.gz", "text/plain"},
        {"/www/index.html", "text/html"},
        {"a.htm", "text/html"},
        {"flights.json", "application/json"},
        {"flights.js", "text/javascript"},
        {"k.css", "text/css"},
        {"t.txt", "text/plain"},
        {"d.xml", "text/xml"},
        {"l.png", "image/png"},
        {"p.jpg", "image/jpeg"},
        {"g.gif", "image/gif"},
        {"f.bin", "application/binary"},
    };
    for (const Case& c : cases) {
        // The second argument is the type to fall back on when the extension is not known.
        EXPECT_EQ(chttpserver::filename_to_content_type(c.name, "text/plain"), c.type) << c.name;
    }
}

}  // namespace
