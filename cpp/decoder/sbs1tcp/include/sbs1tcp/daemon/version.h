// The program's and the host system's version texts.

#pragma once

#include <string>
#include <string_view>

namespace kivo::decoder {

// The program's version, printed by --version and the banner and sent to the service.
inline constexpr const char* KIVO_VERSION = "1.0.48-0";

// The build's description; fixed at build time, constant text of static lifetime.
const char* version_build_arch();
const char* version_build_revision();
const char* version_build_flavour();
const char* version_build_os();
const char* version_build_timestamp();

// The running system from an os-release file: the ID value, then the VERSION_ID line from its
// "=" on, without the characters that would break a query string. Empty when unreadable.
std::string version_runtime_os(const std::string& os_release_path = "/etc/os-release");

// The text without spaces, line feeds, "%" and "&".
std::string purify_string(std::string_view text);

}  // namespace kivo::decoder
