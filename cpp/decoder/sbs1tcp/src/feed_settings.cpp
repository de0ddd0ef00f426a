/*
 * Turns the service's JSON answer into typed feed settings and merges them with local options into
 * what the sender needs. Parsing reads the members of the "feed" object through small helpers that
 * take leading digits, apply defaults, clamp ranges and strip control characters. The result then
 * passes through choose_servers, which may replace the server list or report the network as
 * disabled, and its list goes into sender_settings together with the same settings and options.
 * The functions share no state; the options are read from the global option store in one place.
 */
#include <sbs1tcp/feed_settings.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <set>

#include <libcommon/options.h>
#include <libcommon/util_text.h>

namespace kivo::decoder {

namespace {

using kivo::networking::ACServer;

constexpr std::uint64_t kMinFixCount = 8;
constexpr std::uint64_t kMaxFixCount = 1000;
constexpr float kDefaultRangeAir = 350.0F;
constexpr float kDefaultRangeGnd = 100.0F;

// The number its leading digits give (0 without any); too many digits saturate.
std::uint64_t leading_unsigned(const char* text, int base = 10) {
    // Reading stops at the first character that is no digit, so "12ab" gives 12, while "-5" gives
    // 0 because an unsigned number takes no sign.
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text, text + std::strlen(text), value, base);
    // On overflow the value stays at 0, which is why that case is answered separately with the
    // maximum.
    if (ec == std::errc::result_out_of_range) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return value;
}

// Only the leading number counts: "1" and "01" switch the flag on, "10" and "true" do not.
bool flag(const cjsonnode& object, const char* member) {
    return leading_unsigned(object.node_text(member)) == 1;
}

// The fallback applies only when the member is absent. A member that is present is converted even
// if its value is 0, so a range of 0 does not turn into the default.
float number_or(const cjsonnode& object, const char* member, float missing) {
    return object.single_child(member) != nullptr ? util::str2float(object.node_text(member))
                                                  : missing;
}

// Capping first keeps a huge or saturated number from becoming negative in the cast.
std::int64_t seconds(std::uint64_t value) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// A port beyond 16 bits names no server; cutting it would name another one.
std::uint16_t port(const cjsonnode& object) {
    // 65535 is kept as it is, and 65536 gives 0; a plain cast would give 0 for it as well, but
    // would turn 65537 into port 1.
    const std::uint64_t value = leading_unsigned(object.node_text("port"));
    return value <= std::numeric_limits<std::uint16_t>::max() ? static_cast<std::uint16_t>(value)
                                                              : 0;
}

std::string text(const cjsonnode& object, const char* member) {
    return util::strip_control_chars(object.node_text(member));
}

// The items of an array member that are objects; none when the member is no array.
template <typename Visit>
void for_each_object(const cjsonnode& parent, const char* member, Visit visit) {
    const cjsonnode* array = parent.single_child(member);
    if (array == nullptr || array->type != cjson_type::array) {
        return;
    }
    for (const cjsonnode* item = array->child.get(); item != nullptr; item = item->next.get()) {
        if (item->type == cjson_type::object) {
            visit(*item);
        }
    }
}

}  // namespace

// Host and protocol stay empty unless the option is given, so the functions below can tell an
// override from its absence. The port has a default and is used only with a host.
FeedOptions FeedOptions::from_option_store() {
    FeedOptions options;
    if (const char* host = libcommon_impl::lc_arg("net-host"); host != nullptr) {
        options.net_host = host;
    }
    options.net_port = libcommon_impl::lc_arg_numeric<std::uint16_t>("net-port", 8099);
    if (const char* proto = libcommon_impl::lc_arg("net-proto"); proto != nullptr) {
        options.net_proto = proto;
    }
    options.extended_mode_s =
        std::strcmp(libcommon_impl::lc_arg("extended-mode-s", "no"), "yes") == 0;
    options.no_stats = libcommon_impl::lc_arg_is_set("no-stats", true);
    return options;
}

// Only a missing "feed" object, or one of another type, gives no settings. Every other oddity is
// absorbed by the helpers' defaults and limits.
std::optional<FeedSettings> parse_feed_settings(const cjsonnode& document) {
    const cjsonnode* feed = document.single_child("feed");
    if (feed == nullptr || feed->type != cjson_type::object) {
        return std::nullopt;
    }
    FeedSettings s;
    s.ground = flag(*feed, "ground");
    FeedDecoderSettings& d = s.decoder;
    d.latitude = number_or(*feed, "latitude", 0);
    d.longitude = number_or(*feed, "longitude", 0);
    d.range_air = number_or(*feed, "range_max_air", kDefaultRangeAir);
    d.range_gnd = number_or(*feed, "range_max_gnd", kDefaultRangeGnd);
    d.altitude = number_or(*feed, "altitude", 0);
    d.radar_id = leading_unsigned(feed->node_text("full_id"), 16);
    d.global_decoding_only = flag(*feed, "global_decoding_only");
    // The clamp keeps the count between 8 and 1000, so 3 becomes 8, 5000 becomes 1000 and the cast
    // loses nothing. An absent member gives 8.
    d.fix_count = static_cast<unsigned int>(
        feed->single_child("min_points_relative_decoding") != nullptr
            ? std::clamp(leading_unsigned(feed->node_text("min_points_relative_decoding")),
                         kMinFixCount, kMaxFixCount)
            : kMinFixCount);

    s.nonadsb = flag(*feed, "nonadsb");
    s.timestamps = flag(*feed, "timestamps");
    s.mobile = flag(*feed, "mobile");
    s.extended_addresses = flag(*feed, "x-addr");
    s.feed_id = text(*feed, "feed_id");
    s.feed_type = text(*feed, "feed_type");
    s.wants_wifi = leading_unsigned(feed->node_text("wants_wifi"));
    s.stats = flag(*feed, "stats");

    // The main server is always the first entry, and the alternatives follow in the order of the
    // array.
    s.servers.emplace_back(feed->node_text("server"), port(*feed));
    for_each_object(*feed, "server_alt", [&s](const cjsonnode& alt) {
        s.servers.emplace_back(alt.node_text("server"), port(alt));
    });
    s.protocol = feed->node_text("protocol");
    s.skey = feed->node_text("skey");
    s.alias = text(*feed, "alias");
    s.extended_mode_s = flag(*feed, "extended-mode-s");
    s.filtering = leading_unsigned(feed->node_text("no-filtering")) == 0;
    // An interval below one second is raised to 1, and a ground interval of zero follows the
    // result: 5 and 0 give 5 for both.
    s.interval = std::max<std::int64_t>(seconds(leading_unsigned(feed->node_text("interval"))), 1);
    const std::int64_t ground = seconds(leading_unsigned(feed->node_text("interval-gnd")));
    s.ground_interval = ground > 0 ? ground : s.interval;

    // Airports are looked up in the whole document, not inside the "feed" object.
    for_each_object(document, "airports", [&s](const cjsonnode& airport) {
        s.airports.emplace_back(util::str2double(airport.node_text("lat")),
                                util::str2double(airport.node_text("lon")));
    });
    return s;
}

// No value stands for a disabled network, unlike an empty list. A host given by option replaces
// all servers of the answer. The set removes duplicates and sorts, so the order in the answer has
// no influence on the result.
std::optional<std::vector<ACServer>> choose_servers(const FeedSettings& settings,
                                                    const FeedOptions& options) {
    std::set<ACServer> servers;
    if (options.net_host) {
        if (*options.net_host == "disabled") {
            return std::nullopt;
        }
        servers.emplace(*options.net_host, options.net_port);
    } else {
        servers.insert(settings.servers.begin(), settings.servers.end());
    }
    return std::vector<ACServer>(servers.begin(), servers.end());
}

// The comparison is exact, so "TCP" in capitals, like an empty or unknown text, gives ANY.
PROTO_MODE feed_mode(std::string_view text) {
    if (text == "tcp") {
        return PROTO_MODE::TCP;
    }
    if (text == "udp") {
        return PROTO_MODE::UDP;
    }
    if (text == "trunk") {
        return PROTO_MODE::UDP_TRUNK;
    }
    return PROTO_MODE::ANY;
}

// The protocol option takes precedence over the service's protocol, whereas metadata is switched
// on by either side. The server list is passed separately because choose_servers has already
// decided it, so the one in the settings is not consulted here.
SenderSettings sender_settings(const FeedSettings& settings, const FeedOptions& options,
                               std::vector<ACServer> servers) {
    SenderSettings sender;
    sender.servers = std::move(servers);
    sender.feed_name = settings.alias;
    sender.key = settings.skey;
    sender.interval = settings.interval;
    sender.ground_interval = settings.ground_interval;
    sender.metadata = settings.extended_mode_s || options.extended_mode_s;
    sender.mode = feed_mode(options.net_proto ? *options.net_proto : settings.protocol);
    sender.filtering = settings.filtering;
    sender.radar_id = settings.radar_id();
    return sender;
}

}  // namespace kivo::decoder
