// Fetches the receiver's feed configuration from the service, and reads or falls back on it.

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <libcommon/cjson.h>
#include <libcommon/simple_curl.h>
#include <libcommon/stop_signal.h>

namespace kivo::networking {

// The request for the receiver's feed configuration (key.php) and its transfer.
class FeedConfigFetcher {
public:
    // The protocol version the service answers with this program's members.
    static constexpr const char* kProtocolVersion = "250";

    // The outcome of one request: the body of a 200 answer, or the HTTP status of a failed one
    // (0 when no HTTP answer came).
    struct Answer {
        bool ok = false;
        std::string body;
        long status = 0;
    };

    // KIVOAUTHIP replaces the host, KIVOAUTHPORT (decimal, 1 to 65535) the port; a port that
    // does not parse is reported and ignored. The default client's transfers end at once when
    // stop (null: none) is requested.
    FeedConfigFetcher(const char* key, const char* receiver,
                      const kivo::libcommon::StopSignal* stop = &kivo::libcommon::process_stop());

    void use_port(unsigned short port) { m_port = port; }
    void use_host(const char* host) { m_host = host; }
    void use_version(const char* version) { m_version = version; }
    // Query text appended after the version, "&name=value" pairs already encoded.
    void use_extra(const char* extra) { m_extra = extra; }
    void use_http() { m_scheme = "http"; }
    // Every client, the default one too, takes answers of at most 64 KiB.
    void set_http_client(std::unique_ptr<kivo::libcommon::ISimpleHttpClient> client);

    std::string prepare_url() const;
    Answer fetch_config();

private:
    std::string m_extra;
    std::string m_host;
    std::string m_key;
    std::string m_scheme = "https";
    std::string m_receiver;
    std::string m_version = kProtocolVersion;
    std::uint16_t m_port = 0;
    std::unique_ptr<kivo::libcommon::ISimpleHttpClient> m_http;
};

// What breaks the bounds its reader sets in a successful answer, such as "feed.port above
// 65535"; none when it keeps them.
using AnswerCheck = std::function<std::optional<std::string>(const cjsonnode& document)>;

// Fetches and classifies the configuration, keeps the status keys feed_last_config_result and
// feed_last_config_info current and, with a cache path, stores a fresh usable answer there and
// falls back to the stored one when the request fails. The stored copy is used only when it is
// a regular file, not a symbolic link, owned by the effective user and writable by neither group
// nor others; otherwise its line names why, and the failure goes on as without a copy. An answer
// that does not parse, is past 64 KiB, has a result or info past its bound, or is refused by
// well_formed, is malformed: nothing of it is used, stored or shown, and its log line names the
// cause. The document, or null when there is no usable one.
std::unique_ptr<cjson> fetch_and_parse_config(FeedConfigFetcher& fetcher,
                                              const std::string& cache_path,
                                              const AnswerCheck& well_formed = {});

namespace detail {

// The cause of a malformed answer whose body passes the answers' bound.
inline constexpr const char* kAnswerTooLarge = "answer larger than 64 KiB";

// The user a cached copy must belong to: the given one in place of the effective user, so
// tests can stand for a copy of another user; nullopt: the effective user again.
void set_cache_owner_for_test(std::optional<uid_t> owner);

// A KIVOAUTHPORT value as a port; 0 for a text that is not a number from 1 to 65535.
std::uint16_t parse_port(std::string_view text);

}  // namespace detail

}  // namespace kivo::networking
