#pragma once

#include <chrono>
#include <string>

namespace kivo::libcommon {
class StopSignal;
}

namespace util {

// The body of one GET with a fresh, verifying client, whatever the HTTP status; an empty text
// for a URL that is not http or https. A failed transfer (a stop request ends it) is logged at
// debug level and returns what arrived before the failure.
std::string load_url(const std::string& url, std::chrono::milliseconds timeout,
                     const kivo::libcommon::StopSignal* stop = nullptr);

}  // namespace util
