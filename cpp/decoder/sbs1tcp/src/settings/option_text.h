// Small readers of an option's text for the daemon's own files.

#pragma once

#include <string>
#include <string_view>

#include <libcommon/options.h>

namespace kivo::decoder {

// The option's text (command line, then file, then def); empty when def is null and the option
// has no value.
inline std::string option_text(const char* key, const char* def) {
    const char* value = libcommon_impl::lc_arg(key, def);
    return value == nullptr ? std::string{} : std::string{value};
}

// Whether the option's text, or def when it has none, is exactly value.
inline bool option_is(const char* key, const char* def, std::string_view value) {
    return option_text(key, def) == value;
}

}  // namespace kivo::decoder
