// Talks to the service's sign-up endpoint: key checks and receiver registration.

#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <libcommon/simple_curl.h>

class cjson;

// The sign-up endpoint of the service: checking an existing sharing key, checking the owner's
// e-mail address with the antenna's location, and registering (or updating) a receiver. Every
// call prints its progress and outcome for the person at the terminal.
namespace kivo::decoder::signup {

// The antenna's position as the owner gave it, and whether the service allows UAT there.
struct receiver_location_t {
    float latitude = 0;   // degrees, south negative
    float longitude = 0;  // degrees, west negative
    int altitude = 0;     // feet above sea level
    bool uat_allowed = false;
};

// One answer may take long on a slow uplink; the owner can always press Ctrl+C.
inline constexpr std::chrono::milliseconds kRequestTimeout{600000};

// "http://" with the option use-http "yes", else "https://", then the option signup-host.
std::string get_service_hostname();

// Percent-encoding of every byte but A-Z, a-z, 0-9 and "-._~"; empty when it cannot be made.
std::string encode_email(std::string_view email);

enum class LocationVerdict { accepted, refused, no_answer };

struct LocationCheck {
    LocationVerdict verdict = LocationVerdict::no_answer;
    bool uat_allowed = false;
};

class SignupService {
public:
    // Caps every later answer of http at 64 KiB.
    SignupService(kivo::libcommon::ISimpleHttpClient& http, std::ostream& out,
                  std::string base_address = get_service_hostname());

    // Whether the service knows the key (with the e-mail address). With required_feed_type,
    // the key must also be registered under that feed type.
    bool check_key(const std::string& key, const std::string& email,
                   const std::optional<std::string>& required_feed_type);

    // The service's view of the address and location; with accepted, it has printed its
    // summary for the owner to confirm.
    LocationCheck check_location(const std::string& email, const receiver_location_t& location,
                                 const std::string& feed_type);

    // Registers a receiver (empty key) or updates the registration of key. The sharing key
    // from the answer (empty when it carries none), or nothing when the call failed or the
    // answer's key is no sharing key.
    // service_name is the system service the new registration is to run as.
    std::optional<std::string> submit(const std::string& key, const std::string& email,
                                      const receiver_location_t& location,
                                      const std::string& feed_type,
                                      const std::string& service_name);

private:
    enum class AnswerKind { none, malformed, refused, success };
    struct Answer {
        AnswerKind kind;
        std::string no_response;  // with none: the line naming the host and what failed
    };
    // Fetches url and parses the answer into doc; a failed transfer, an error status and an
    // empty body are all none, an answer past its bounds is malformed.
    Answer request(const std::string& url, cjson& doc);
    std::string location_query(const std::string& email, const receiver_location_t& location,
                               const std::string& feed_type) const;

    kivo::libcommon::ISimpleHttpClient& m_http;
    std::ostream& m_out;
    std::string m_base;
};

}  // namespace kivo::decoder::signup
