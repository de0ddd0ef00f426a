/*
 * Asks the sign-up service over HTTP to check a key, verify a location, or register or update a
 * feeder. The three requests take the same path: a query address is built from encoded values,
 * fetch turns transport and HTTP errors into an empty body, and read_answer sorts the body into
 * one of four kinds. Each request then prints the outcome for the owner and returns a result the
 * caller can act on. Nothing is remembered between requests, so key, email and location are passed
 * in each time.
 */
#include <sbs1tcp/signup_service.h>

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <libcommon/cjson.h>
#include <libcommon/options.h>
#include <libcommon/util_url.h>
#include <sbs1tcp/service_hosts.h>
#include <sbs1tcp/version.h>

namespace kivo::decoder::signup {
namespace {

// Stands in when a refusal carries no explanation of its own.
constexpr const char* kUnknownError = "Unknown error occured :(";
constexpr const char* kNoResponse = "Got no response or empty response from the server :(\n";
constexpr const char* kUnreadable = "Could not parse server response :(\n";

// The first two kinds mean that the service gave no verdict, the last two that it did.
// check_location depends on this difference to keep a silent service apart from a refusal.
enum class AnswerKind { empty, unreadable, refused, success };

// Fills doc as a side effect, and callers read further fields from it only after refused or
// success. A result other than exactly "success" counts as refused, so an unexpected word is never
// taken for consent.
AnswerKind read_answer(const std::string& body, cjson& doc) {
    if (body.empty()) {
        return AnswerKind::empty;
    }
    if (doc.parse_cc(body) != 1) {
        return AnswerKind::unreadable;
    }
    return std::string_view(doc.node_text("result")) == "success" ? AnswerKind::success
                                                                  : AnswerKind::refused;
}

// The pointer may belong to doc, so it has to be used while doc is alive.
const char* info_or_unknown(const cjson& doc) {
    const char* info = doc.node_text("info");
    return *info != '\0' ? info : kUnknownError;
}

// Every value is encoded, also the key as typed: a "&" or "#" in it must not add to the query.
// Without its encoding the text could change the request, so nothing is sent in its place.
std::string encoded(std::string_view value) {
    return util::url_escape(value);
}

}  // namespace

// Returns scheme and host together, ready to have a path appended. Only the exact value "yes" for
// use-http selects plain HTTP; other values keep HTTPS.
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

// The base address must not end in a slash, since each request appends a path that starts with
// one.
SignupService::SignupService(kivo::libcommon::ISimpleHttpClient& http, std::ostream& out,
                             std::string base_address)
    : m_http(http), m_out(out), m_base(std::move(base_address)) {}

// Transport failures and statuses from 400 up both come back as an empty string, so an error page
// is never parsed as an answer and callers have a single case for "no response".
std::string SignupService::fetch(const std::string& url) {
    const kivo::libcommon::HttpResponse response = m_http.fetch(url, std::nullopt);
    if (response.curl_code != CURLE_OK || response.http_code >= 400) {
        return {};
    }
    return response.body;
}

// Shared by verify and submit, so that the service registers a location in the same form in which
// it was checked. Coordinates get four decimals, 51.5 becoming 51.5000, with a point whatever the
// locale. The text has no "&" at either end; callers add it.
std::string SignupService::location_query(const std::string& email,
                                          const receiver_location_t& location,
                                          const std::string& feed_type) const {
    return fmt::format("latitude={:.4f}&longitude={:.4f}&altitude={}&email={}&feed_type={}&sw={}",
                       location.latitude, location.longitude, location.altitude, encoded(email),
                       encoded(feed_type), encoded(KIVO_VERSION));
}

// True only if the service knows the key and, where a feed type is required, the key is registered
// for that type. A missing or unreadable answer is false just like a refusal, with its own
// message.
bool SignupService::check_key(const std::string& key, const std::string& email,
                              const std::optional<std::string>& required_feed_type) {
    m_out << "\nVerifying sharing key..." << std::flush;
    const std::string url = fmt::format("{}/self-service.php?action=check&skey={}&email={}", m_base,
                                        encoded(key), encoded(email));
    cjson doc;
    switch (read_answer(fetch(url), doc)) {
        case AnswerKind::empty:
            m_out << kNoResponse << '\n';
            return false;
        case AnswerKind::unreadable:
            m_out << kUnreadable << '\n';
            return false;
        case AnswerKind::refused:
            m_out << "ERROR\n\n" << info_or_unknown(doc) << '\n';
            return false;
        case AnswerKind::success:
            break;
    }
    // Compared only after success, and only when the caller requires a type; otherwise the
    // registered type has no influence.
    const std::string registered = doc.node_text("feed_type");
    if (required_feed_type && registered != *required_feed_type) {
        m_out << "ERROR\n\n"
              << fmt::format("Registered feed type ({}) does not match the requested one ({})!\n",
                             registered, *required_feed_type);
        return false;
    }
    m_out << "OK\n\n" << doc.node_text("info") << '\n';
    return true;
}

// Without a verdict a default LocationCheck is returned, while a refusal is set explicitly, so
// that the wizard can count the one and ask about the other.
LocationCheck SignupService::check_location(const std::string& email,
                                            const receiver_location_t& location,
                                            const std::string& feed_type) {
    m_out << "\nValidating email/location information..." << std::flush;
    const std::string url = fmt::format("{}/self-service.php?action=verify&{}", m_base,
                                        location_query(email, location, feed_type));
    cjson doc;
    switch (read_answer(fetch(url), doc)) {
        case AnswerKind::empty:
            m_out << "ERROR\n" << kNoResponse;
            return {};
        case AnswerKind::unreadable:
            m_out << kUnreadable;
            return {};
        case AnswerKind::refused:
            m_out << "ERROR\n\n" << info_or_unknown(doc);
            return {LocationVerdict::refused, false};
        case AnswerKind::success:
            break;
    }
    m_out << "OK\n\n" << doc["apt"]->node_text("summary");
    // The field is text: "1" gives true, while "0" or text that does not start with a number gives
    // false.
    return {LocationVerdict::accepted,
            std::strtoul(doc.node_text("uat_allowed"), nullptr, 10) != 0};
}

// An empty key registers a new feeder; any other key updates the existing one and is added to the
// query as skey. Returns the key named in the service's answer, or nullopt if the submission was
// not confirmed.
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
    switch (read_answer(fetch(url), doc)) {
        case AnswerKind::empty:
            // A lost response does not prove that the request failed: the registration may have
            // gone through, hence the advice to look in the inbox before trying again.
            m_out << "ERROR\n"
                  << kNoResponse
                  << "Please check your inbox and try again if you don't receive your key within "
                     "the next 15 minutes.\n";
            return std::nullopt;
        case AnswerKind::unreadable:
            m_out << kUnreadable;
            return std::nullopt;
        case AnswerKind::refused:
            m_out << "ERROR\n\n" << info_or_unknown(doc);
            return std::nullopt;
        case AnswerKind::success:
            break;
    }
    m_out << "OK\n\n"
          << doc.node_text("info")
          << fmt::format(
                 "\n\nTo start sending data now please start the {} daemon again by "
                 "running the following command: sudo systemctl start {}!\n",
                 service_name, service_name);
    // Copied into a string because doc ends with this function.
    return std::string(doc.node_text("skey"));
}

}  // namespace kivo::decoder::signup
