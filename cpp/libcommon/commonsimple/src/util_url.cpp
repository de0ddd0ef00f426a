// Whole-body downloads over HTTP and HTTPS, and query-value escaping.

#include "libcommon/util_url.h"

#include <cctype>
#include <memory>
#include <string_view>

#include "libcommon/console_logger.h"
#include "libcommon/global_initializers.h"
#include "libcommon/simple_curl.h"

namespace util {

namespace {

// Fetches a URL's whole body into a string and percent-encodes single values for use in a URL.
// load_url passes only http and https, in upper or lower case, on to a client built for that one
// call. A refused scheme gives an empty string, and a failed transfer is only logged, so callers
// get no error code.
bool is_web_url(const std::string& url) {
    const auto has_scheme = [&url](std::string_view scheme) {
        if (url.size() < scheme.size()) {
            return false;
        }
        for (std::size_t i = 0; i < scheme.size(); ++i) {
            const auto c = static_cast<unsigned char>(url[i]);
            if (std::tolower(c) != scheme[i]) {
                return false;
            }
        }
        return true;
    };
    return has_scheme("http://") || has_scheme("https://");
}

void report_failure(CURLcode code) {
    kivo::libcommon::debug("Error fetching URL: {}", curl_easy_strerror(code));
}

}  // namespace

std::string load_url(const std::string& url, std::chrono::milliseconds timeout,
                     const kivo::libcommon::StopSignal* stop) {
    // Only the web: a URL from a user's answer must not read local files.
    if (!is_web_url(url)) {
        report_failure(CURLE_UNSUPPORTED_PROTOCOL);
        return {};
    }
    // Declared before the client, so it is destroyed after it.
    kivo::libcommon::KIVOGlobalInitializers initializers;
    kivo::libcommon::HttpFallback client(
        std::make_unique<kivo::libcommon::SimpleCurl>(timeout, true, stop));
    kivo::libcommon::HttpResponse result = client.fetch(url, std::nullopt);
    if (result.curl_code != CURLE_OK) {
        report_failure(result.curl_code);
    }
    // Reached after a failed transfer too, with whatever body the response holds.
    return std::move(result.body);
}

std::string url_escape(std::string_view value) {
    if (value.empty()) {
        return {};  // libcurl would measure a text of length 0 with strlen
    }
    // libcurl allocates the result, so curl_free must release it; a null result becomes an empty
    // string.
    const std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size())), &curl_free);
    return escaped ? std::string(escaped.get()) : std::string{};
}

}  // namespace util
