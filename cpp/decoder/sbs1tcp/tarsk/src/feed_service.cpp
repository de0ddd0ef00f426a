// The production feed service over HTTPS and the query-text encoding it uses.

#include "tarsk/feed_service.h"

#include <curl/curl.h>

#include <chrono>

#include <libcommon/global_initializers.h>

namespace kivo::tarsk {

namespace {
// Builds a feed service whose clients fetch over HTTPS through curl, and escapes text for use in a
// query.
constexpr std::chrono::milliseconds kRequestTimeout{10000};
}  // namespace

FeedService https_feed_service(std::string_view host) {
    FeedService service;
    service.base_url = "https://" + std::string(host);
    // The client keeps the address of `stop`, so the signal must outlive it.
    service.make_client = [](const kivo::libcommon::StopSignal& stop)
        -> std::unique_ptr<kivo::libcommon::ISimpleHttpClient> {
        const kivo::libcommon::KIVOGlobalInitializers initialise_once;
        return std::make_unique<kivo::libcommon::HttpFallback>(
            std::make_unique<kivo::libcommon::SimpleCurl>(kRequestTimeout, true, &stop));
    };
    return service;
}

// A value such as "a&b" comes back as "a%26b". curl allocates the result, so curl_free must
// release it; a failed escape gives an empty string.
std::string url_encoded(std::string_view value) {
    const std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size())), &curl_free);
    return escaped ? std::string(escaped.get()) : std::string{};
}

}  // namespace kivo::tarsk
