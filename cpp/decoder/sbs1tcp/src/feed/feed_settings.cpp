// Parses the service's feed configuration, applying defaults, limits and text cleaning.

#include <sbs1tcp/feed/feed_settings.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>

#include <libcommon/answer_members.h>
#include <libcommon/options.h>
#include <libcommon/util_text.h>

namespace kivo::decoder {

namespace {

using kivo::libcommon::StrictMembers;
using kivo::networking::ACServer;

// The lower bound doubles as the default for an answer that gives no count.
constexpr std::uint64_t kMinFixCount = 8;
constexpr std::uint64_t kMaxFixCount = 1000;
constexpr float kDefaultRangeAir = 350.0F;
constexpr float kDefaultRangeGnd = 100.0F;

// A hexadecimal number from its leading digits after an optional "0x" (0 without any); too
// many digits saturate.
std::uint64_t leading_hex(std::string_view text) {
    // The prefix has to go first because from_chars does not accept one in base 16: it would stop
    // at the "x" and read "0x1F" as 0 instead of 31.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // On overflow from_chars leaves the value untouched, so without this case a number with too
    // many digits would come out as 0.
    if (ec == std::errc::result_out_of_range) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return value;
}

// A missing member compares unequal to 1 and reads as off. So does any other number: 2 does not
// switch a flag on.
bool flag(StrictMembers& members, const char* member) {
    return members.count(member) == 1U;
}

// The cap comes before the cast, as a count above the signed maximum would otherwise turn
// negative.
std::int64_t seconds(std::uint64_t value) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// Texts that reach the log or the status file, and the ones sent upstream, lose their control
// characters.
std::string name(StrictMembers& members, const char* member) {
    return util::strip_control_chars(members.text(member, kivo::libcommon::kMaxNameBytes));
}

// The items of an array member that are objects; none when the member is no array. The index
// counts every item.
template <typename Visit>
void for_each_object(const cjsonnode& parent, const char* member, Visit visit) {
    const cjsonnode* array = parent.single_child(member);
    if (array == nullptr || array->type != cjson_type::array) {
        return;
    }
    std::size_t index = 0;
    for (const cjsonnode* item = array->child.get(); item != nullptr;
         item = item->next.get(), ++index) {
        if (item->type == cjson_type::object) {
            visit(*item, index);
        }
    }
}

// One server entry. A port beyond 16 bits names no server, and cutting it would name another
// one: the entry is left out, with a line saying which and why. Returns the cause of a drop,
// empty when the entry is kept.
std::string add_server(FeedSettings& settings, StrictMembers& members, const std::string& entry) {
    // The members are either the feed object itself, for the main server, or one item of
    // server_alt. Ports 0 to 65535 are kept and 65536 is dropped; a missing port counts as 0.
    const std::string host = members.host("server");
    const std::uint64_t port = members.count("port").value_or(0);
    if (port > std::numeric_limits<std::uint16_t>::max()) {
        // The port is read a second time as text so that the log line shows it as it was written.
        // Both texts come from the answer and are escaped before they reach the log.
        const std::string written = members.text("port", kivo::libcommon::kMaxNameBytes);
        settings.dropped_servers.push_back(
            fmt::format("[feed][w]Server entry {} dropped: port {} of {} is above 65535\n", entry,
                        util::escape_control_chars(written), util::escape_control_chars(host)));
        return members.path() + "port above 65535";
    }
    settings.servers.emplace_back(host, static_cast<std::uint16_t>(port));
    return {};
}

// The cause of the first entry left out; empty when none was.
std::string read_servers(FeedSettings& s, StrictMembers& feed_members, const cjsonnode& feed) {
    // The main server is read before the alternatives, so its cause is the one returned when
    // several entries are dropped.
    std::string first_drop = add_server(s, feed_members, "server");
    for_each_object(feed, "server_alt", [&](const cjsonnode& alt, std::size_t index) {
        // The index also counts items that are no objects, so the label in a message matches the
        // position in the array: the object in [5, {...}] is server_alt[1].
        StrictMembers members(alt, fmt::format("{}server_alt[{}].", feed_members.path(), index));
        const std::string drop = add_server(s, members, fmt::format("server_alt[{}]", index));
        if (first_drop.empty()) {
            first_drop = drop;
        }
        // Each entry has its own reader, whose fault would vanish with it. Passing it on to the
        // feed's reader makes one malformed entry reject the whole answer, whereas a port that is
        // too large costs just that entry.
        if (!members.well_formed()) {
            feed_members.mark_broken(members.cause());
        }
    });
    return first_drop;
}

// The airports stand beside "feed" at the top of the document, hence the path without a "feed."
// prefix. A malformed airport is marked on the feed's reader and so rejects the whole answer; a
// missing coordinate becomes 0.
void read_airports(FeedSettings& s, StrictMembers& top, const cjsonnode& document) {
    for_each_object(document, "airports", [&](const cjsonnode& airport, std::size_t index) {
        StrictMembers members(airport, fmt::format("airports[{}].", index));
        const double latitude = members.real<double>("lat").value_or(0);
        const double longitude = members.real<double>("lon").value_or(0);
        s.airports.emplace_back(latitude, longitude);
        if (!members.well_formed()) {
            top.mark_broken(members.cause());
        }
    });
}

}  // namespace

// Host and protocol are filled only when the option is given, which is how choose_servers and
// sender_settings tell an override from its absence. The port has a default of 8099 and matters
// only together with a host.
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

// All members are read first and the verdict comes at the end. A document without a "feed" object
// gives neither settings nor a fault; a malformed member or an answer with no server left gives a
// fault; otherwise the settings are filled.
FeedAnswer read_feed_answer(const cjsonnode& document) {
    FeedAnswer answer;
    const cjsonnode* feed = document.single_child("feed");
    if (feed == nullptr || feed->type != cjson_type::object) {
        return answer;
    }
    StrictMembers m(*feed, "feed.");
    FeedSettings s;
    s.ground = flag(m, "ground");
    FeedDecoderSettings& d = s.decoder;
    d.latitude = m.real<float>("latitude").value_or(0);
    d.longitude = m.real<float>("longitude").value_or(0);
    d.range_air = m.real<float>("range_max_air").value_or(kDefaultRangeAir);
    d.range_gnd = m.real<float>("range_max_gnd").value_or(kDefaultRangeGnd);
    d.altitude = m.real<float>("altitude").value_or(0);
    d.radar_id = leading_hex(m.text("full_id", kivo::libcommon::kMaxNameBytes));
    d.global_decoding_only = flag(m, "global_decoding_only");
    // A missing count gives 8, 3 is raised to 8 and 5000 is lowered to 1000. The clamp also
    // guarantees that the cast to unsigned int loses nothing.
    d.fix_count = static_cast<unsigned int>(
        std::clamp(m.count("min_points_relative_decoding").value_or(kMinFixCount), kMinFixCount,
                   kMaxFixCount));

    s.nonadsb = flag(m, "nonadsb");
    s.timestamps = flag(m, "timestamps");
    s.mobile = flag(m, "mobile");
    s.extended_addresses = flag(m, "x-addr");
    s.feed_id = name(m, "feed_id");
    s.feed_type = name(m, "feed_type");
    s.wants_wifi = m.count("wants_wifi").value_or(0);
    s.stats = flag(m, "stats");

    // The cause is kept aside because a drop matters only if no server remains, which is decided
    // further down.
    const std::string first_drop = read_servers(s, m, *feed);
    s.protocol = m.text("protocol", kivo::libcommon::kMaxNameBytes);
    s.skey = m.text("skey", kivo::libcommon::kMaxNameBytes);
    s.alias = name(m, "alias");
    s.extended_mode_s = flag(m, "extended-mode-s");
    // The member's sense is inverted here: a missing or zero "no-filtering" leaves the filter on,
    // and any other count turns it off.
    s.filtering = m.count("no-filtering").value_or(0) == 0;
    // The interval is at least one second, and a ground interval of zero or none follows it. With
    // "interval" 5 and no "interval-gnd" both become 5; with both missing both become 1.
    s.interval = std::max<std::int64_t>(seconds(m.count("interval").value_or(0)), 1);
    const std::int64_t ground = seconds(m.count("interval-gnd").value_or(0));
    s.ground_interval = ground > 0 ? ground : s.interval;

    read_airports(s, m, document);
    // This test has to follow every read, including those of servers and airports, since reading
    // is what marks the reader broken. A malformed member takes precedence over dropped servers as
    // the reported fault.
    if (!m.well_formed()) {
        answer.fault = m.cause();
    } else if (s.servers.empty()) {
        // With every entry left out there is nothing to feed: the answer is no configuration.
        answer.fault = first_drop;
    } else {
        answer.settings = std::move(s);
    }
    return answer;
}

std::optional<FeedSettings> parse_feed_settings(const cjsonnode& document) {
    return read_feed_answer(document).settings;
}

// Empty does not mean usable settings: a document without a "feed" object has no fault either.
// Callers that need the settings must still look at the result of parse_feed_settings.
std::optional<std::string> feed_answer_fault(const cjsonnode& document) {
    return read_feed_answer(document).fault;
}

// No value means that the network is switched off, which is different from an empty list. A host
// given by option replaces the service's servers entirely. The set sorts the entries and removes
// duplicates, so two answers naming the same servers in a different order give equal lists, which
// keeps a later comparison with the running configuration stable.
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

// The match is exact and case-sensitive; an empty or unknown text leaves the choice open as ANY.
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

// Local options and the service's answer meet here. A given "net-proto" replaces the service's
// protocol, while metadata is sent if either side asks for it. The maximum age is not set here and
// keeps the value SenderSettings starts with.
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
