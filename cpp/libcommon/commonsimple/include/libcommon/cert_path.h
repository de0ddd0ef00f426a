#pragma once

// Where the system's CA bundle is found.

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace util {

// The system CA bundles, most specific first.
inline constexpr std::array<std::string_view, 2> kCertSystemCandidates = {
    "/etc/ssl/certs/ca-bundle.crt",
    "/etc/ssl/certs/ca-certificates.crt",
};

// The first candidate that opens for reading, or an empty text. Not cached: every call looks again.
std::string get_cert_system_path();
std::string get_cert_system_path(std::span<const std::string_view> candidates);

}  // namespace util
