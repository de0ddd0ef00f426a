// Where the tarsk feed's service requests go and how each gets a fresh HTTP client.

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <libcommon/simple_curl.h>

namespace kivo::libcommon {
class StopSignal;
}

namespace kivo::tarsk {

// A fresh HTTP client for one request (no connection or TLS session outlives it) whose transfer
// ends at once when `stop` is requested; `stop` outlives the client.
using HttpClientFactory = std::function<std::unique_ptr<kivo::libcommon::ISimpleHttpClient>(
    const kivo::libcommon::StopSignal& stop)>;

// Where the feed's configuration and statistics requests go, and how each one gets its client.
// Tests point the URL at loopback and replace the client.
struct FeedService {
    std::string base_url;  // scheme and host (optionally ":port"), without a trailing "/"
    HttpClientFactory make_client;
};

// The service's feed host over HTTPS, each request through a verifying client with a time-out
// of 10 seconds.
FeedService https_feed_service(std::string_view host);

// The value percent-encoded for a query, so that no character of it can change the request.
std::string url_encoded(std::string_view value);

}  // namespace kivo::tarsk
