// Option look-ups: the command line first, then the configuration file, then the default.

#include <libcommon/options.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

namespace libcommon_impl {
namespace {

// Finds an option's text by scanning the arguments and then the stored configuration, and returns
// a pointer into whichever held it, without copying. The text and boolean getters share that
// search and apply their own defaults when it yields null. The check for presence scans
// separately, because it also accepts a bare --name, which carries no value for the getters.
constexpr std::string_view kOptionPrefix = "--";

// The argument's text after the two hyphens, or empty when it does not start with them.
std::string_view option_body(const char* argument) {
    const std::string_view arg = argument;
    if (!arg.starts_with(kOptionPrefix)) {
        return {};
    }
    return arg.substr(kOptionPrefix.size());
}

std::span<char*> command_line(const ArgsData& store) {
    // The program name in argv[0] is skipped. Testing argc first also keeps argc - 1 from going
    // negative and turning into a huge size.
    if (store.argv == nullptr || store.argc < 2) {
        return {};
    }
    return {store.argv + 1, static_cast<std::size_t>(store.argc - 1)};
}

// The value of the first --name=value argument, or null.
const char* command_line_value(const ArgsData& store, std::string_view name) {
    for (const char* argument : command_line(store)) {
        if (argument == nullptr) {
            continue;
        }
        const std::string_view body = option_body(argument);
        // Split at the first equals sign, so --a=b=c gives the name a and the value b=c.
        const auto equals = body.find('=');
        if (equals != std::string_view::npos && body.substr(0, equals) == name) {
            // The value runs to the end of the argument, so it is still null-terminated. For
            // --name= it is an empty string, not null, and therefore still overrides the
            // configuration.
            return body.data() + equals + 1;
        }
    }
    return nullptr;
}

const char* lookup(const char* name, bool cfg_only) {
    const ArgsData& store = ArgsData::instance();
    if (!cfg_only) {
        if (const char* value = command_line_value(store, name)) {
            return value;
        }
    }
    const auto found = store.values.find(name);
    // Points into the stored string, so it is good only while that entry stays unchanged.
    return found == store.values.end() ? nullptr : found->second.c_str();
}

void note_default_null(const char* name) {
    std::printf("[i] lc_arg() - returning default NULL for '%s'\n", name);
}

}  // namespace

namespace detail {

const char* find_option_text(const char* name, bool verbose, bool cfg_only) {
    const char* value = lookup(name, cfg_only);
    if (value == nullptr && verbose) {
        note_default_null(name);
    }
    return value;
}

void report_bad_numeric(const char* value, const char* name) {
    std::printf("[e] lc_arg_int() - bad value '%s' for '%s'\n", value, name);
}

}  // namespace detail

const char* lc_arg(const char* name, const char* def, bool verbose, bool cfg_only) {
    if (const char* value = lookup(name, cfg_only)) {
        return value;
    }
    // A default that is not null is returned silently, even when verbose.
    if (def == nullptr && verbose) {
        note_default_null(name);
    }
    return def;
}

bool lc_arg_is_set(const char* name, bool also_config) {
    const ArgsData& store = ArgsData::instance();
    const std::string_view wanted = name;
    for (const char* argument : command_line(store)) {
        if (argument == nullptr) {
            continue;
        }
        const std::string_view body = option_body(argument);
        // The character after the name must end it: port matches --port and --port=80 but not
        // --portal. The size test comes first, so the index stays inside the text.
        if (body.starts_with(wanted) &&
            (body.size() == wanted.size() || body[wanted.size()] == '=')) {
            return true;
        }
    }
    return also_config && store.values.contains(name);
}

bool lc_arg_bool(const char* name, bool def, bool verbose, bool cfg_only) {
    const char* text = detail::find_option_text(name, verbose, cfg_only);
    if (text == nullptr) {
        return def;
    }
    // Matching is exact and case-sensitive, so "Yes", "true" and an empty value are all reported
    // and give the default. That report does not depend on verbose.
    const std::string_view value = text;
    if (value == "1" || value == "yes") {
        return true;
    }
    if (value == "0" || value == "no") {
        return false;
    }
    std::printf("[e] lc_arg_bool() - bad value '%s' for '%s'\n", text, name);
    return def;
}

}  // namespace libcommon_impl
