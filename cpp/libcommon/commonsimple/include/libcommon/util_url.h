#pragma once

// Whole-body downloads over HTTP and HTTPS.

#include <chrono>
#include <string>
#include <string_view>

#include "libcommon/stop_signal.h"

namespace util {

// The body of one GET with a fresh, verifying client, whatever the HTTP status; an empty text
// for a URL that is not http or https. A failed transfer (a stop request ends it: the
// process-wide one by default, null: none) is logged at debug level and returns what arrived
// before the failure.
std::string load_url(const std::string& url, std::chrono::milliseconds timeout,
                     const kivo::libcommon::StopSignal* stop = &kivo::libcommon::process_stop());

// The value percent-encoded for a query (RFC 3986 unreserved characters kept), so that no
// character of it can change the request.
std::string url_escape(std::string_view value);

}  // namespace util
