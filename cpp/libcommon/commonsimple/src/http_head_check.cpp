// Finds the bytes and lines of a request head that a proxy or cache in front of the server could
// read otherwise than the server does: the server refuses such a head rather than guess.

#include "http_head_check.h"

#include <algorithm>
#include <cctype>

namespace libcommon_impl {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_host(std::string_view name) {
    static constexpr std::string_view kHost = "host";
    return name.size() == kHost.size() &&
           std::equal(name.begin(), name.end(), kHost.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == y;
           });
}

}  // namespace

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

bool head_reads_two_ways(std::string_view head) {
    int hosts = 0;
    // The request line is no header line: its blanks are its own.
    for (auto eol = head.find("\r\n"); eol != std::string_view::npos;) {
        head.remove_prefix(eol + 2);
        eol = head.find("\r\n");
        const std::string_view line = head.substr(0, eol);
        if (!line.empty() && is_blank(line.front())) {
            return true;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string_view name = line.substr(0, colon);
        if (std::any_of(name.begin(), name.end(), is_blank) || (is_host(name) && ++hosts > 1)) {
            return true;
        }
    }
    return false;
}

}  // namespace libcommon_impl
