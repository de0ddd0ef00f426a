// Judges a request head before any route sees it: a head that a proxy or cache in front of the
// server could read otherwise than the server does, or that breaks the request grammar, is
// refused rather than guessed at.

#include "http_head_check.h"

#include <algorithm>
#include <cctype>

#include "libcommon/http_request.h"

namespace libcommon_impl {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// RFC 9110's tchar.
bool is_token_char(char c) {
    static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           kMarks.find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

// Controls other than HTAB; obs-text (0x80 and up) is allowed in a value.
bool is_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A control, DEL or a byte 0x80 and up: a proxy may split the request line at any of them or
// read them otherwise. The other bytes that have no place in a URI are left alone, as clients
// send them.
bool is_forbidden_in_target(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte >= 0x7F;
}

HeadVerdict judge_request_line(std::string_view line) {
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
        return HeadVerdict::bad_request;
    }
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    if (target.empty() || std::any_of(target.begin(), target.end(), is_forbidden_in_target) ||
        read_target(target).form == RequestTarget::Form::invalid) {
        return HeadVerdict::bad_request;
    }
    // RFC 9112's HTTP-version: "HTTP/", a digit, ".", a digit; the name is case-sensitive.
    if (version.size() != 8 || !version.starts_with("HTTP/") || !is_digit(version[5]) ||
        version[6] != '.' || !is_digit(version[7])) {
        return HeadVerdict::bad_request;
    }
    return version == "HTTP/1.1" || version == "HTTP/1.0" ? HeadVerdict::acceptable
                                                          : HeadVerdict::version_not_supported;
}

// What the lines seen so far have counted.
struct FieldCounts {
    int hosts = 0;
    int content_lengths = 0;
};

bool field_line_is_bad(std::string_view line, FieldCounts& counts) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return true;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    // A blank before the colon or at the line's start (a folded line) is no token character.
    if (!is_token(name) || std::any_of(value.begin(), value.end(), is_control)) {
        return true;
    }
    if (iequals(name, "host")) {
        return ++counts.hosts > 1;
    }
    if (iequals(name, "transfer-encoding")) {
        return true;
    }
    if (iequals(name, "content-length")) {
        const std::string_view length = trim_blanks(value);
        return ++counts.content_lengths > 1 || length.empty() ||
               length.find_first_not_of('0') != std::string_view::npos;
    }
    return false;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool has_bad_byte(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\0' || (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] != '\n') ||
            (c == '\n' && (i == 0 || bytes[i - 1] != '\r'))) {
            return true;
        }
    }
    return false;
}

HeadVerdict judge_head(std::string_view head) {
    auto eol = head.find("\r\n");
    // Every line is judged before the version: a head that is bad in any way is a bad request.
    FieldCounts counts;
    for (std::string_view rest = head; eol != std::string_view::npos;) {
        rest.remove_prefix(eol + 2);
        eol = rest.find("\r\n");
        if (field_line_is_bad(rest.substr(0, eol), counts)) {
            return HeadVerdict::bad_request;
        }
    }
    return judge_request_line(head.substr(0, head.find("\r\n")));
}

}  // namespace libcommon_impl
