// The build's version text and the running system's version from os-release.

#include <sbs1tcp/daemon/version.h>

#include <algorithm>
#include <fstream>

namespace kivo::decoder {

const char* version_build_arch() {
    return "static_armel";
}
const char* version_build_revision() {
    return "T202404100803";
}
const char* version_build_flavour() {
    return "generic";
}
const char* version_build_os() {
    return "Linux";
}
const char* version_build_timestamp() {
    return "Apr 10 2024 08:15:14";
}

// Copies the text without spaces, newlines, percent signs and ampersands; other characters, quotes
// included, stay in their order.
std::string purify_string(std::string_view text) {
    std::string pure;
    pure.reserve(text.size());
    std::copy_if(text.begin(), text.end(), std::back_inserter(pure),
                 [](char c) { return c != ' ' && c != '\n' && c != '%' && c != '&'; });
    return pure;
}

// Yields an empty string when the file can't be opened, since the first getline then fails.
// ID=debian with VERSION_ID="11" gives debian="11", quotes kept.
std::string version_runtime_os(const std::string& os_release_path) {
    constexpr std::string_view kId = "ID=";
    constexpr std::string_view kVersionId = "VERSION_ID=";
    std::string identifier;
    std::string version;  // keeps its "=", which separates it from the identifier
    std::ifstream in(os_release_path);
    std::string line;
    while (std::getline(in, line)) {
        // The match is anchored at the line's start, so VERSION_ID= can't pass for ID=. A repeated
        // key overwrites the earlier value.
        if (line.size() > 2 && line.starts_with(kId)) {
            identifier = line.substr(kId.size());
        } else if (line.size() > 10 && line.starts_with(kVersionId)) {
            // Starts at offset 10, the "=" itself.
            version = line.substr(kVersionId.size() - 1);
        }
    }
    return purify_string(identifier + version);
}

}  // namespace kivo::decoder
