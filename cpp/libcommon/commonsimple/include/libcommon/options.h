#pragma once

// The option store: command line and configuration file.

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>

#include <libcommon/singleton.h>

namespace libcommon_impl {

// The process's options: the command line and the configuration file's key/value pairs.
// Filled once on the main thread before any other thread starts, read-only afterwards, so it
// needs no lock; the texts handed out point into argv or values and live as long as the process.
class ArgsData : public Singleton<ArgsData> {
public:
    virtual ~ArgsData() = default;

    char** argv = nullptr;  // not owned; element 0 is the program name
    std::int32_t argc = 0;
    std::unordered_map<std::string, std::string> values;
};

// Option lookups, by name without the leading hyphens. Every call looks again:
// the command line (--name=value) first unless cfg_only, then the file, then the default.
const char* lc_arg(const char* name, const char* def = nullptr, bool verbose = false,
                   bool cfg_only = false);

// True for --name and --name=anything on the command line; with also_config, also when the
// configuration file holds the key (whatever its value).
bool lc_arg_is_set(const char* name, bool also_config);

// Exactly "1"/"yes" or "0"/"no"; anything else is reported and gives the default.
bool lc_arg_bool(const char* name, bool def, bool verbose = false, bool cfg_only = false);

namespace detail {
// The option's text as lc_arg finds it, or null (with the verbose note when asked).
const char* find_option_text(const char* name, bool verbose, bool cfg_only);
void report_bad_numeric(const char* value, const char* name);
}  // namespace detail

// The option as an integer in the given base (2 to 36). Digits must start the text; trailing
// characters are ignored. No digits or a value that does not fit T is reported and gives def.
template <typename T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)T
    lc_arg_numeric(const char* name, T def, int base = 10, bool verbose = false,
                   bool cfg_only = false) {
    const char* text = detail::find_option_text(name, verbose, cfg_only);
    if (text == nullptr) {
        return def;
    }
    T value{};
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, value, base);
    if (ec != std::errc{}) {
        detail::report_bad_numeric(text, name);
        return def;
    }
    return value;
}

// Adds the key=value pairs of a configuration file to map; the first occurrence of a key wins.
// A file that cannot be opened and malformed lines are reported on standard error.
void read_config(const std::string& path, std::unordered_map<std::string, std::string>& map);

// The key of one configuration file line (without its line feed) as read_config takes it;
// nothing for an empty line, a comment or a malformed line.
std::optional<std::string_view> config_line_key(std::string_view line);

}  // namespace libcommon_impl
