// A feed configuration as parsed from the service's answer, with defaults and limits applied.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <libcommon/cjson.h>
#include <libcommon/packet.h>
#include <libcommon/radar_id.h>
#include <networking/ac_server.h>

namespace kivo::decoder {

// The decoder's part of a feed configuration, as the service sent it; a change of any of these
// reconfigures the processing thread's decoder.
struct FeedDecoderSettings {
    float latitude = 0;
    float longitude = 0;
    float range_air = 0;  // nautical miles
    float range_gnd = 0;
    float altitude = 0;
    std::uint64_t radar_id = 0;
    bool global_decoding_only = false;
    unsigned int fix_count = 8;  // global CPR fixes before relative decoding

    bool operator==(const FeedDecoderSettings&) const = default;
};

// The members of one feed configuration, with the defaults and limits of missing values
// applied. Texts that reach the status file or the log are free of C0 control characters.
struct FeedSettings {
    bool ground = false;
    FeedDecoderSettings decoder;
    bool nonadsb = false;
    bool timestamps = false;
    bool mobile = false;
    bool extended_addresses = false;
    std::string feed_id;
    std::string feed_type;
    std::uint64_t wants_wifi = 0;
    bool stats = false;
    // (server, port), then every server_alt entry, in the answer's order.
    std::vector<kivo::networking::ACServer> servers;
    // A log line for each entry left out of servers.
    std::vector<std::string> dropped_servers;
    std::string protocol;
    std::string skey;
    std::string alias;
    bool extended_mode_s = false;
    bool filtering = true;
    std::int64_t interval = 1;                        // seconds
    std::int64_t ground_interval = 1;                 // seconds
    std::vector<std::pair<double, double>> airports;  // latitude, longitude

    kivo::libcommon::RadarId radar_id() const { return kivo::libcommon::RadarId(decoder.radar_id); }
};

// The options that override parts of the configuration or keep them off.
struct FeedOptions {
    std::optional<std::string> net_host;  // "disabled" keeps the feed off
    std::uint16_t net_port = 8099;
    std::optional<std::string> net_proto;
    bool extended_mode_s = false;
    bool no_stats = false;  // on the command line or in the file, whatever its value

    static FeedOptions from_option_store();
};

// Everything the legacy sender is configured with.
struct SenderSettings {
    std::vector<kivo::networking::ACServer> servers;
    std::string feed_name;
    std::string key;
    std::int64_t interval = 1;
    std::int64_t ground_interval = 1;
    std::int64_t max_age = 15;
    bool metadata = false;
    PROTO_MODE mode = PROTO_MODE::ANY;
    bool filtering = true;
    kivo::libcommon::RadarId radar_id;
};

// A document read as a feed configuration. It is malformed when a member breaks its bound (a
// host that is no host name, a text too long, a number that is none) or no server entry is
// left; then it has no settings, and the fault names the member and its bound, such as
// "feed.port above 65535".
struct FeedAnswer {
    std::optional<FeedSettings> settings;  // none without a "feed" object
    std::optional<std::string> fault;      // none while well formed
};
FeedAnswer read_feed_answer(const cjsonnode& document);

// The settings of a document; none when it has no "feed" object or is malformed.
std::optional<FeedSettings> parse_feed_settings(const cjsonnode& document);
// What makes a document malformed; none for a well-formed one, and for one without a "feed"
// object.
std::optional<std::string> feed_answer_fault(const cjsonnode& document);

// The servers to feed, in the order they are tried; none when net-host is "disabled".
std::optional<std::vector<kivo::networking::ACServer>> choose_servers(const FeedSettings& settings,
                                                                      const FeedOptions& options);

// "tcp", "udp" and "trunk"; anything else lets the sender choose.
PROTO_MODE feed_mode(std::string_view text);

SenderSettings sender_settings(const FeedSettings& settings, const FeedOptions& options,
                               std::vector<kivo::networking::ACServer> servers);

}  // namespace kivo::decoder
