// Reads the configuration file's key-value lines into a map.

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include <libcommon/options.h>

namespace libcommon_impl {
namespace {

// Bytes are judged as unsigned: with a signed char every UTF-8 byte would look like a control
// character and cut the value on one platform but not on the other.
bool is_blank_or_control(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

bool is_space(char c) {
    switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
            return true;
        default:
            return false;
    }
}

std::string_view trim_whitespace(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string_view parse_value(std::string_view rest) {
    while (!rest.empty() && is_blank_or_control(rest.front())) {
        rest.remove_prefix(1);
    }
    if (rest.empty()) {
        return {};
    }
    const char first = rest.front();
    if (first == '"' || first == '\'') {
        rest.remove_prefix(1);
        return rest.substr(0, rest.find(first));  // an unclosed quote runs to the line's end
    }
    std::size_t length = 0;
    while (length < rest.size() && rest[length] != ';' && !is_blank_or_control(rest[length])) {
        ++length;
    }
    return rest.substr(0, length);
}

}  // namespace

std::optional<std::string_view> config_line_key(std::string_view line) {
    if (line.empty() || line.front() == '#') {
        return std::nullopt;
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0) {
        return std::nullopt;
    }
    return trim_whitespace(line.substr(0, equals));
}

void read_config(const std::string& path, std::unordered_map<std::string, std::string>& map) {
    std::ifstream file(path);
    if (!file.is_open()) {
        std::fprintf(stderr, "libcommon read_config failed - %s\n", path.c_str());
        return;
    }
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::string_view text = line;
        const auto key = config_line_key(text);
        if (!key) {
            std::fprintf(stderr, "libcommon read_config invalid line - %s\n", line.c_str());
            continue;
        }
        map.try_emplace(std::string(*key),
                        std::string(parse_value(text.substr(text.find('=') + 1))));
    }
    if (file.bad()) {
        // Opens but cannot be read, a directory for one.
        std::fprintf(stderr, "libcommon read_config failed - %s\n", path.c_str());
    }
}

}  // namespace libcommon_impl
