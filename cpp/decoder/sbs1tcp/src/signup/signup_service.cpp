// The sign-up wizard's calls to the service and what they print.

#include <sbs1tcp/signup/signup_service.h>

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <libcommon/answer_members.h>
#include <libcommon/cjson.h>
#include <libcommon/options.h>
#include <libcommon/service_hosts.h>
#include <libcommon/util_text.h>
#include <libcommon/util_url.h>
#include <sbs1tcp/daemon/version.h>
#include <sbs1tcp/signup/sharing_key.h>

namespace kivo::decoder::signup {

namespace service_hosts = kivo::libcommon::service_hosts;
namespace {

constexpr const char* kUnknownError = "Unknown error occured :(";
constexpr const char* kNoResponse = "Got no response or empty response from the server :(";
constexpr const char* kUnreadable = "Could not parse server response :(\n";
constexpr const char* kInvalidKey =
    "The server sent no valid sharing key, the settings were left as they are!\n";

constexpr std::size_t kIdentifierMost = 64;
constexpr std::size_t kFreeTextMost = 1024;

// Every member the wizard reads, with the most bytes it may hold. One member longer than its
// bound makes the whole answer malformed, so nothing of it is shown or kept.
struct MemberBound {
    const char* object;  // null: a member of the answer itself
    const char* member;
    std::size_t most;
};
constexpr MemberBound kMemberBounds[] = {
    {nullptr, "result", kIdentifierMost},      {nullptr, "feed_type", kIdentifierMost},
    {nullptr, "uat_allowed", kIdentifierMost}, {nullptr, "skey", kIdentifierMost},
    {nullptr, "info", kFreeTextMost},          {"apt", "summary", kFreeTextMost},
};

bool within_bounds(const cjson& doc) {
    return std::all_of(std::begin(kMemberBounds), std::end(kMemberBounds),
                       [&doc](const MemberBound& bound) {
                           const cjsonnode* parent = bound.object ? doc[bound.object] : &doc;
                           return std::strlen(parent->node_text(bound.member)) <= bound.most;
                       });
}

// A server text as the terminal may show it: its control characters can neither move the
// cursor nor retitle or clear the owner's window.
std::string inert(std::string_view text) {
    return util::escape_control_chars(text);
}

std::string info_or_unknown(const cjson& doc) {
    const char* info = doc.node_text("info");
    return *info != '\0' ? inert(info) : kUnknownError;
}

// What the owner needs to find why nothing came: curl's own error text, or the HTTP status.
std::string why_no_answer(const kivo::libcommon::HttpResponse& response) {
    if (response.curl_code != CURLE_OK) {
        return curl_easy_strerror(response.curl_code);
    }
    if (response.http_code >= 400) {
        return fmt::format("HTTP status {}", response.http_code);
    }
    return fmt::format("empty answer with HTTP status {}", response.http_code);
}

std::string_view host_of(std::string_view base_address) {
    const auto scheme_end = base_address.find("://");
    return scheme_end == std::string_view::npos ? base_address
                                                : base_address.substr(scheme_end + 3);
}

// Every value is encoded, also the key as typed: a "&" or "#" in it must not add to the query.
// Without its encoding the text could change the request, so nothing is sent in its place.
std::string encoded(std::string_view value) {
    return util::url_escape(value);
}

}  // namespace

std::string get_service_hostname() {
    const char* use_http = libcommon_impl::lc_arg("use-http", "no");
    const bool plain = use_http != nullptr && std::string_view(use_http) == "yes";
    const char* host =
        libcommon_impl::lc_arg(service_hosts::kSignupHostOption, service_hosts::kSignupHost);
    return fmt::format("{}{}", plain ? "http://" : "https://", host != nullptr ? host : "");
}

std::string encode_email(std::string_view email) {
    return encoded(email);
}

SignupService::SignupService(kivo::libcommon::ISimpleHttpClient& http, std::ostream& out,
                             std::string base_address)
    : m_http(http), m_out(out), m_base(std::move(base_address)) {
    // The service's answers are a few hundred bytes; a bigger one is no answer of the service.
    m_http.set_answer_cap(kivo::libcommon::kMaxAnswerBytes);
}

SignupService::Answer SignupService::request(const std::string& url, cjson& doc) {
    const kivo::libcommon::HttpResponse response = m_http.fetch(url, std::nullopt);
    // The client ends an answer past the cap with a write error: too big, so malformed.
    if (response.curl_code == CURLE_WRITE_ERROR) {
        return {AnswerKind::malformed, {}};
    }
    if (response.curl_code != CURLE_OK || response.http_code >= 400 || response.body.empty()) {
        return {AnswerKind::none, fmt::format("{} ({}: {})\n", kNoResponse, inert(host_of(m_base)),
                                              why_no_answer(response))};
    }
    if (doc.parse_cc(response.body) != 1 || !within_bounds(doc)) {
        return {AnswerKind::malformed, {}};
    }
    const bool success = std::string_view(doc.node_text("result")) == "success";
    return {success ? AnswerKind::success : AnswerKind::refused, {}};
}

std::string SignupService::location_query(const std::string& email,
                                          const receiver_location_t& location,
                                          const std::string& feed_type) const {
    return fmt::format("latitude={:.4f}&longitude={:.4f}&altitude={}&email={}&feed_type={}&sw={}",
                       location.latitude, location.longitude, location.altitude, encoded(email),
                       encoded(feed_type), encoded(KIVO_VERSION));
}

bool SignupService::check_key(const std::string& key, const std::string& email,
                              const std::optional<std::string>& required_feed_type) {
    m_out << "\nVerifying sharing key..." << std::flush;
    const std::string url = fmt::format("{}/self-service.php?action=check&skey={}&email={}", m_base,
                                        encoded(key), encoded(email));
    cjson doc;
    const Answer answer = request(url, doc);
    switch (answer.kind) {
        case AnswerKind::none:
            m_out << answer.no_response << '\n';
            return false;
        case AnswerKind::malformed:
            m_out << kUnreadable << '\n';
            return false;
        case AnswerKind::refused:
            m_out << "ERROR\n\n" << info_or_unknown(doc) << '\n';
            return false;
        case AnswerKind::success:
            break;
    }
    const std::string registered = doc.node_text("feed_type");
    if (required_feed_type && registered != *required_feed_type) {
        m_out << "ERROR\n\n"
              << fmt::format("Registered feed type ({}) does not match the requested one ({})!\n",
                             inert(registered), *required_feed_type);
        return false;
    }
    m_out << "OK\n\n" << inert(doc.node_text("info")) << '\n';
    return true;
}

LocationCheck SignupService::check_location(const std::string& email,
                                            const receiver_location_t& location,
                                            const std::string& feed_type) {
    m_out << "\nValidating email/location information..." << std::flush;
    const std::string url = fmt::format("{}/self-service.php?action=verify&{}", m_base,
                                        location_query(email, location, feed_type));
    cjson doc;
    const Answer answer = request(url, doc);
    switch (answer.kind) {
        case AnswerKind::none:
            m_out << "ERROR\n" << answer.no_response;
            return {};
        case AnswerKind::malformed:
            m_out << kUnreadable;
            return {};
        case AnswerKind::refused:
            m_out << "ERROR\n\n" << info_or_unknown(doc);
            return {LocationVerdict::refused, false};
        case AnswerKind::success:
            break;
    }
    m_out << "OK\n\n" << inert(doc["apt"]->node_text("summary"));
    return {LocationVerdict::accepted,
            std::strtoul(doc.node_text("uat_allowed"), nullptr, 10) != 0};
}

std::optional<std::string> SignupService::submit(const std::string& key, const std::string& email,
                                                 const receiver_location_t& location,
                                                 const std::string& feed_type,
                                                 const std::string& service_name) {
    m_out << "\nSubmitting form data..." << std::flush;
    std::string url =
        fmt::format("{}/self-service.php?action={}&{}", m_base, key.empty() ? "register" : "update",
                    location_query(email, location, feed_type));
    if (!key.empty()) {
        url += "&skey=" + encoded(key);
    }
    cjson doc;
    const Answer answer = request(url, doc);
    switch (answer.kind) {
        case AnswerKind::none:
            m_out << "ERROR\n"
                  << answer.no_response
                  << "Please check your inbox and try again if you don't receive your key within "
                     "the next 15 minutes.\n";
            return std::nullopt;
        case AnswerKind::malformed:
            m_out << kUnreadable;
            return std::nullopt;
        case AnswerKind::refused:
            m_out << "ERROR\n\n" << info_or_unknown(doc);
            return std::nullopt;
        case AnswerKind::success:
            break;
    }
    // The key goes into the configuration file and every later request as it stands, so
    // anything but a real key is refused; an answer without one leaves the key to the caller.
    const std::string sharing_key = doc.node_text("skey");
    if (!sharing_key.empty() && !is_sharing_key(sharing_key)) {
        m_out << "ERROR\n\n" << kInvalidKey;
        return std::nullopt;
    }
    m_out << "OK\n\n"
          << inert(doc.node_text("info"))
          << fmt::format(
                 "\n\nTo start sending data now please start the {} daemon again by "
                 "running the following command: sudo systemctl start {}!\n",
                 service_name, service_name);
    return sharing_key;
}

}  // namespace kivo::decoder::signup
