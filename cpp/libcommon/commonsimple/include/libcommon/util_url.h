#pragma once

// Whole-body downloads over HTTP and HTTPS.

#include <chrono>
#include <string>

#include "libcommon/stop_signal.h"

namespace util {

// The body of one GET with a fresh, verifying client, whatever the HTTP status; an empty text
// for a URL that is not http or https. A failed transfer (a stop request ends it: the
// process-wide one by default, null: none) is logged at debug level and returns what arrived
// before the failure.
std::string load_url(const std::string& url, std::chrono::milliseconds timeout,
                     const kivo::libcommon::StopSignal* stop = &kivo::libcommon::process_stop());

}  // namespace util
