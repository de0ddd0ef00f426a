// Builds the feed configuration request from the options and the environment, and sends it.

#include "networking/feed_config_fetcher.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include <libcommon/answer_members.h>
#include <libcommon/global_initializers.h>
#include <libcommon/options.h>
#include <libcommon/service_hosts.h>
#include <libcommon/util_url.h>

namespace kivo::networking {

namespace {

// Turns the settings into one key.php request and reduces the reply to an Answer: either a whole
// body, or ok = false with the status code. The constructor settles host and port and installs the
// client, so an object can fetch as soon as it exists. prepare_url formats the URL anew for each
// fetch_config, so it picks up the members as they stand then. Parsing, caching and falling back
// are left to fetch_and_parse_config.
constexpr auto kDefaultTimeout = std::chrono::seconds(10);
constexpr long kRequestTimeoutSeconds = 60;

}  // namespace

namespace detail {

// Zero is the failure value, so port 0 itself is refused. "80x" converts to 80 but leaves ptr
// before the x, and "70000" converts in full but exceeds 65535; both give 0.
std::uint16_t parse_port(std::string_view text) {
    unsigned long value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end || value == 0 || value > 65535) {
        return 0;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace detail

FeedConfigFetcher::FeedConfigFetcher(const char* key, const char* receiver,
                                     const kivo::libcommon::StopSignal* stop)
    : m_key(key), m_receiver(receiver) {
    namespace hosts = kivo::libcommon::service_hosts;
    m_host = libcommon_impl::lc_arg(hosts::kFeedConfigHostOption, hosts::kFeedConfigHost);
    if (const char* host = std::getenv("KIVOAUTHIP"); host != nullptr) {
        m_host = host;
    }
    // A typing error in the environment must not end the thread that builds the request.
    if (const char* port = std::getenv("KIVOAUTHPORT"); port != nullptr) {
        m_port = detail::parse_port(port);
        if (m_port == 0) {
            std::printf("[feed][e]KIVOAUTHPORT \"%s\" is no port number: ignored\n", port);
        }
    }
    // Built once, by the first fetcher constructed, and before that fetcher's curl client exists.
    static const kivo::libcommon::KIVOGlobalInitializers initializers;
    set_http_client(std::make_unique<kivo::libcommon::HttpFallback>(
        std::make_unique<kivo::libcommon::SimpleCurl>(kDefaultTimeout, true, stop)));
}

void FeedConfigFetcher::set_http_client(
    std::unique_ptr<kivo::libcommon::ISimpleHttpClient> client) {
    // The constructor's client passes through here too, so whichever client is in use has the cap.
    // It must not be null, as it is used at once.
    m_http = std::move(client);
    m_http->set_answer_cap(kivo::libcommon::kMaxAnswerBytes);
}

std::string FeedConfigFetcher::prepare_url() const {
    const std::string port = m_port != 0 ? fmt::format(":{}", m_port) : std::string{};
    // m_extra goes in unescaped because it holds whole parameters, such as "&x=1".
    return fmt::format("{}://{}{}/key.php?key={}&version={}{}&receiver={}", m_scheme, m_host, port,
                       util::url_escape(m_key), util::url_escape(m_version), m_extra,
                       util::url_escape(m_receiver));
}

FeedConfigFetcher::Answer FeedConfigFetcher::fetch_config() {
    const std::string url = prepare_url();
    m_http->set_user_agent("kivofeed");
    kivo::libcommon::HttpResponse response = m_http->fetch(url, kRequestTimeoutSeconds);
    // Both tests are needed: a 404 can arrive with CURLE_OK, and its error page must not pass for
    // a configuration.
    if (response.curl_code != CURLE_OK || response.http_code != 200) {
        // The client refuses a body only past its cap; libcurl's text for that speaks of a
        // disk.
        if (response.curl_code == CURLE_WRITE_ERROR) {
            std::printf("[feed][e]Malformed answer: %s\n", detail::kAnswerTooLarge);
        } else {
            std::printf("[feed][e] %s\n", curl_easy_strerror(response.curl_code));
        }
        return {false, {}, response.http_code};
    }
    return {true, std::move(response.body), response.http_code};
}

}  // namespace kivo::networking
