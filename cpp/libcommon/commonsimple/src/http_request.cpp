// Parses what a client sends the embedded HTTP server: request line, headers, query variables.

#include "libcommon/http_request.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>

#include "http_head_check.h"
#include "libcommon/chttpserver.h"
#include "libcommon/util_text.h"

namespace {

// Letters continue after the digits: 'b' gives 1 + 10 = 11 and 'F' gives 5 + 10 = 15. Failure is
// -1 because 0 is a valid digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The byte of "%" and the two characters at `text`, or -1 when they are no two hex digits (the
// "%" is then kept as it is).
int percent_byte(const char* text) {
    // Tested from left to right, so nothing behind the terminating NUL is read when the text ends
    // in "%" or "%4".
    if (text[0] != '%' || text[1] == '\0' || text[2] == '\0') {
        return -1;
    }
    const int high = hex_value(text[1]);
    const int low = hex_value(text[2]);
    // "%2F" gives 2 * 16 + 15 = 47, the slash. "%00" gives 0, which callers must tell apart from
    // -1.
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

using libcommon_impl::iequals;
using libcommon_impl::trim_blanks;

// The cast matters: isalnum is undefined for negative values, which a plain char can hold for
// bytes from 0x80 up.
bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

libcommon_impl::RequestScan scan_state(libcommon_impl::HeadVerdict verdict) {
    using libcommon_impl::HeadVerdict;
    using libcommon_impl::RequestScan;
    switch (verdict) {
        case HeadVerdict::acceptable:
            return RequestScan::complete;
        case HeadVerdict::version_not_supported:
            return RequestScan::version_not_supported;
        case HeadVerdict::bad_request:
            break;
    }
    // Reached by bad_request and by any value the switch does not list, so an unknown verdict
    // refuses the request.
    return RequestScan::bad_request;
}

}  // namespace

namespace libcommon_impl {

// The views in the result point into `target`, apart from the literal "/", so they last only as
// long as the bytes behind it.
RequestTarget read_target(std::string_view target) {
    using Form = RequestTarget::Form;
    if (target.starts_with('/')) {
        return {Form::origin, {}, target};
    }
    // RFC 3986's scheme: a letter, then letters, digits, "+", "-" and "."; then ":".
    const auto colon = target.find(':');
    // An empty target has no colon, so front() is not reached for it. "localhost:80" passes as
    // having the scheme "localhost" and is refused below as not http, while "*" leaves here with a
    // default result.
    if (colon == std::string_view::npos || colon == 0 ||
        std::isalpha(static_cast<unsigned char>(target.front())) == 0 ||
        !std::all_of(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(colon),
                     is_scheme_char)) {
        return {};
    }
    static constexpr std::string_view kHttp = "http://";
    if (!iequals(target.substr(0, kHttp.size()), kHttp)) {
        return {Form::invalid, {}, {}};
    }
    const std::string_view rest = target.substr(kHttp.size());
    const auto path_at = std::min(rest.find_first_of("/?"), rest.size());
    // RFC 9110 has a recipient reject an http URI with an empty host.
    if (path_at == 0) {
        return {Form::invalid, {}, {}};
    }
    const std::string_view path = rest.substr(path_at);
    return {Form::absolute, rest.substr(0, path_at), path.starts_with('/') ? path : "/"};
}

// Works on all bytes received so far, and its offsets count from the start of `received`. While
// nothing can be decided the state stays as initialised.
ScanResult scan_request(std::string_view received) {
    static constexpr std::string_view kGet = "GET ";
    static constexpr std::string_view kPost = "POST ";
    ScanResult result;
    // Empty lines before a request are skipped. `start` moves only over two bytes that matched, so
    // it cannot pass the end, where substr would throw.
    while (received.substr(result.start, 2) == "\r\n") {
        result.start += 2;
    }
    const std::string_view request = received.substr(result.start);
    if (request.starts_with(kGet)) {
        // The first empty line ends the request; bytes after it start the next one.
        const auto end = received.find("\r\n\r\n", result.start);
        // Without an empty line yet, everything received is checked, so a bad byte is refused
        // without waiting for the rest. For "GET / HTTP/1.1" and its empty line, `end` is 14 and
        // `checked` 18.
        const std::size_t checked = end == std::string_view::npos ? received.size() : end + 4;
        if (has_bad_byte(received.substr(result.start, checked - result.start))) {
            result.state = RequestScan::bad_request;
        } else if (end != std::string_view::npos) {
            // Comes after has_bad_byte, since judge_head relies on lines ending in CR LF. The
            // offsets below are set for a refused head too.
            result.state =
                scan_state(judge_head(received.substr(result.start, end - result.start)));
            result.header_end = end;
            result.consumed = end + 4;
        }
        return result;
    }
    if (request.starts_with(kPost)) {
        // Decided as soon as "POST " has arrived, whatever follows.
        result.state = RequestScan::not_implemented;
    } else if (!kGet.starts_with(request) && !kPost.starts_with(request) && request != "\r") {
        result.state = RequestScan::refused;
    }
    return result;
}

// The first matching line wins. A header present without a value gives an empty view, an absent
// one nullopt; the view points into `headers`.
std::optional<std::string_view> find_header(std::string_view headers, std::string_view name) {
    while (!headers.empty()) {
        const auto eol = headers.find("\r\n");
        const std::string_view line = headers.substr(0, eol);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && iequals(line.substr(0, colon), name)) {
            return trim_blanks(line.substr(colon + 1));
        }
        // The last line may lack its CR LF. Without this break, npos + 2 would wrap to 1 and the
        // loop would go on one byte further in.
        if (eol == std::string_view::npos) {
            break;
        }
        headers.remove_prefix(eol + 2);
    }
    return std::nullopt;
}

bool wants_keep_alive(std::string_view headers) {
    const auto value = find_header(headers, "Connection");
    // The whole value must match, so a list such as "keep-alive, x" does not count, nor does a
    // missing header.
    return value && iequals(*value, "keep-alive");
}

// `buffer` must hold kQueryBufferBytes and `variables` kMaxVariables entries. The result is the
// number of variables, or -1 when the query does not fit or one of them holds "%00".
int http_query_variables(const char* query, char* buffer, const char** variables) {
    static constexpr std::string_view kAmp = "&amp;";
    std::size_t out = 0;
    for (const char* in = query; *in != '\0';) {
        std::string_view piece;
        // Done before percent decoding, so that a plus sent as "%2B" stays a plus.
        if (*in == '+') {
            piece = " ";
            ++in;
        } else if (std::strncmp(in, kAmp.data(), kAmp.size()) == 0) {
            // Kept encoded until after the split: "a=1&amp;2&b=3" becomes "a=1%262&b=3", splits
            // into two variables, and the first then decodes to "a=1&2".
            piece = "%26";
            in += kAmp.size();
        } else {
            piece = std::string_view(in, 1);
            ++in;
        }
        // `>=` keeps one byte free for the terminating NUL.
        if (out + piece.size() >= kQueryBufferBytes) {
            return -1;
        }
        std::memcpy(buffer + out, piece.data(), piece.size());
        out += piece.size();
    }
    buffer[out] = '\0';
    const int count = util::util_split(buffer, variables, '&', kMaxVariables);
    for (int i = 0; i < count; ++i) {
        // Decoding follows the split, so an encoded "&" cannot separate variables. It writes in
        // place, which needs the pieces to lie in writable memory.
        if (!http_postprocess_variable(const_cast<char*>(variables[i]))) {
            return -1;
        }
    }
    return count;
}

}  // namespace libcommon_impl

// Cuts `text` in place with NULs, and the pointers handed out lead into it, so it must outlive
// them. On -1 `headers` is set, but `path` and `query` are left untouched.
int http_parse_request(char* text, HTTP_REQUEST_TYPE& method, const char** path, char** query,
                       char** headers) {
    method = HTTP_REQUEST_TYPE::OTHER;
    char* cr = std::strchr(text, '\r');
    if (cr == nullptr) {
        // A request line alone: no header lines.
        *headers = text + std::strlen(text);
    } else {
        *cr = '\0';
        // The handler keeps the LF after the CR, so two bytes on is inside the text.
        *headers = cr[1] == '\0' ? cr + 1 : cr + 2;
    }

    // Exactly three non-empty fields separated by single spaces.
    char* first = std::strchr(text, ' ');
    char* second = first != nullptr ? std::strchr(first + 1, ' ') : nullptr;
    // The order guards the pointers: `second` is used only once both spaces are found. "GET  /"
    // fails because its second space directly follows the first. What the third field says is not
    // looked at.
    if (first == nullptr || second == nullptr || std::strchr(second + 1, ' ') != nullptr ||
        first == text || second == first + 1 || second[1] == '\0') {
        return -1;
    }
    *first = '\0';
    *second = '\0';
    // Case counts: "get" leaves the method OTHER and fails.
    if (std::strcmp(text, "GET") == 0) {
        method = HTTP_REQUEST_TYPE::GET;
    } else if (std::strcmp(text, "POST") == 0) {
        method = HTTP_REQUEST_TYPE::POST;
    } else {
        return -1;
    }
    char* target = first + 1;
    *path = target;
    char* mark = std::strchr(target, '?');
    *query = nullptr;
    // Only the first "?" cuts: "/a?b?c" gives "/a" and "b?c". "/a?" gives an empty query, "/a" a
    // null one.
    if (mark != nullptr) {
        *mark = '\0';
        *query = mark + 1;
    }
    return 0;
}

// Decodes in place, which works because three bytes become one and `out` cannot overtake `in`. It
// is a single pass: "%2541" becomes "%41" and stays so.
bool http_postprocess_variable(char* text) {
    char* out = text;
    for (const char* in = text; *in != '\0';) {
        const int byte = percent_byte(in);
        if (byte < 0) {
            *out++ = *in++;
            continue;
        }
        if (byte == 0) {
            // Whatever followed would be lost to every C-string reader of the text.
            *out = '\0';
            return false;
        }
        *out++ = static_cast<char>(byte);
        in += 3;
    }
    *out = '\0';
    return true;
}

// Unlike http_postprocess_variable, this keeps a "%00" as a NUL inside the string, so its length
// is size(), not strlen. A "+" is left as it is.
std::string chttpserver::url_decode(const char* text) {
    std::string decoded;
    decoded.reserve(std::strlen(text));
    for (const char* in = text; *in != '\0';) {
        const int byte = percent_byte(in);
        if (byte < 0) {
            decoded.push_back(*in++);
            continue;
        }
        decoded.push_back(static_cast<char>(byte));
        in += 3;
    }
    return decoded;
}

// Adds to `out` without clearing it. A later value replaces an earlier one of the same name, yet
// both count: "a=1" and "a=2" return 2 for one entry.
int chttpserver::parse_variables(const char** texts, int count,
                                 std::map<std::string, std::string>& out) {
    int stored = 0;
    for (int i = 0; i < count; ++i) {
        if (texts[i] == nullptr) {
            continue;
        }
        const std::string_view text(texts[i]);
        // The first "=" divides, so "a=b=c" stores "b=c" under "a". Texts without one are skipped
        // and not counted.
        const auto equals = text.find('=');
        if (text.empty() || equals == std::string_view::npos) {
            continue;
        }
        out[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
        ++stored;
    }
    return stored;
}
