// The feed settings read from the service's answer and the options: defaults, bounds, servers.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <sbs1tcp/feed/feed_request.h>
#include <sbs1tcp/feed/feed_settings.h>
#include <test_support/option_store.h>

namespace {

using kivo::decoder::FeedOptions;
using kivo::decoder::FeedSettings;
using kivo::decoder::parse_feed_settings;
using kivo::networking::ACServer;

// 253 characters: four labels of 63, 63, 63 and 61.
const std::string kLongestHost = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                 std::string(63, 'c') + "." + std::string(61, 'd');

// Members in top land beside "feed", not inside it, and the comma before them appears only when
// top is not empty, since a trailing comma would not be valid JSON. The checks are EXPECT because
// ASSERT needs a function returning void.
FeedSettings parsed(const std::string& feed_members, const std::string& top = {}) {
    cjson document;
    const std::string text = "{\"result\":\"success\",\"feed\":{" + feed_members + "}" +
                             (top.empty() ? "" : "," + top) + "}";
    EXPECT_EQ(document.parse_cc(text), 1) << text;
    auto settings = parse_feed_settings(document);
    EXPECT_TRUE(settings.has_value()) << text;
    // After a failed parse the defaults stand in, so the caller's own check still runs and reports
    // instead of reading an empty optional.
    return settings.value_or(FeedSettings{});
}

// Every row is parsed on its own, so it lists just the members its claim depends on; all others
// take their defaults.
TEST(FeedSettingsTest, MembersWithTheirDefaultsAndLimits) {
    struct Case {
        std::string members;
        std::function<bool(const FeedSettings&)> holds;
        const char* what;
    };
    const Case cases[] = {
        {"",
         [](const FeedSettings& s) {
             // Exact float comparison works here because 350 and 100 have exact float values; the
             // coordinates further down need a window instead.
             return s.decoder.range_air == 350.0F && s.decoder.range_gnd == 100.0F;
         },
         "missing ranges default to 350 and 100 NM"},
        {"", [](const FeedSettings& s) { return s.decoder.fix_count == 8; },
         "missing fix count is 8"},
        {R"("min_points_relative_decoding":"3")",
         [](const FeedSettings& s) { return s.decoder.fix_count == 8; },
         "fix count below the limit rises to 8"},
        {R"("min_points_relative_decoding":"5000")",
         [](const FeedSettings& s) { return s.decoder.fix_count == 1000; },
         "fix count above the limit falls to 1000"},
        {R"("min_points_relative_decoding":"99999999999999999999999")",
         [](const FeedSettings& s) { return s.decoder.fix_count == 1000; },
         "too many digits saturate"},
        {R"("interval":"0")",
         [](const FeedSettings& s) { return s.interval == 1 && s.ground_interval == 1; },
         "interval 0 gives 1 second"},
        {"", [](const FeedSettings& s) { return s.interval == 1; },
         "missing interval gives 1 second"},
        {R"("interval":"5","interval-gnd":"0")",
         [](const FeedSettings& s) { return s.ground_interval == 5; },
         "ground interval 0 takes the interval"},
        {R"("interval":"5","interval-gnd":" 30 ")",
         [](const FeedSettings& s) { return s.ground_interval == 30; },
         "blanks around a number are allowed"},
        {"", [](const FeedSettings& s) { return s.filtering; },
         "missing no-filtering keeps filtering"},
        {R"("no-filtering":"0")", [](const FeedSettings& s) { return s.filtering; },
         "no-filtering 0 filters"},
        {R"("no-filtering":"2")", [](const FeedSettings& s) { return !s.filtering; },
         "no-filtering 2 does not"},
        {R"("ground":"1","nonadsb":true,"timestamps":"0","mobile":"2","x-addr":"1 ")",
         [](const FeedSettings& s) {
             // Five spellings at once: the string "1", the JSON value true and "1 " with a
             // trailing blank set a flag, while "0" and "2" leave it unset. no-filtering follows
             // another rule, as its row with "2" shows.
             return s.ground && s.nonadsb && !s.timestamps && !s.mobile && s.extended_addresses;
         },
         "a flag is set by the number 1 only"},
        {R"("full_id":"4142434400000001")",
         [](const FeedSettings& s) {
             // The sixteen digits fill all 64 bits, so nothing may pass through a narrower or
             // signed type on the way. kind() gives 0x41, which is the top byte of this
             // identifier.
             return s.decoder.radar_id == 0x4142434400000001ULL && s.radar_id().kind() == 0x41;
         },
         "full_id is hexadecimal"},
        {R"("full_id":"0x4142434400000001")",
         [](const FeedSettings& s) { return s.decoder.radar_id == 0x4142434400000001ULL; },
         "full_id may carry 0x"},
        {R"("full_id":"0X4142434400000001")",
         [](const FeedSettings& s) { return s.decoder.radar_id == 0x4142434400000001ULL; },
         "full_id may carry 0X"},
        {R"("latitude":"51.47","longitude":"-0.4543","altitude":"80")",
         [](const FeedSettings& s) {
             // 51.47 and -0.4543 have no exact float value, hence the bounds, 0.001 to either side
             // for the latitude; 80 is exact and compared directly.
             return s.decoder.latitude > 51.469F && s.decoder.latitude < 51.471F &&
                    s.decoder.longitude < -0.454F && s.decoder.altitude == 80.0F;
         },
         "reference position"},
        {"",
         [](const FeedSettings& s) {
             // The list is never empty after a feed without server: its one entry has an empty
             // host and port 0, so code that reads servers[0] finds something.
             return s.servers.size() == 1 && s.servers[0].host_name().empty() &&
                    s.servers[0].port == 0;
         },
         "a feed without server still names one entry"},
        {R"("server":"a.example","port":"8099","server_alt":[{"server":"b.example","port":"99"},"junk"])",
         [](const FeedSettings& s) {
             // The main server takes index 0 and the alternatives keep their order behind it. The
             // string "junk" adds no entry and does not make the answer malformed either.
             return s.servers.size() == 2 && s.servers[1] == ACServer("b.example", 99);
         },
         "alternative servers follow; items that are no objects are skipped"},
        {"\"server\":\"" + kLongestHost + "\"",
         [](const FeedSettings& s) { return s.servers[0].host_name() == kLongestHost; },
         "the longest host name is kept whole"},
        {"\"alias\":\"na\x01me\\r\\n\",\"feed_type\":\"t\\ty\",\"feed_id\":\"7\\n\"",
         [](const FeedSettings& s) {
             // The alias carries a raw byte 0x01 in the JSON text and an escaped CR and LF; both
             // kinds are removed with nothing put in their place, so "na", 0x01, "me" becomes
             // "name".
             return s.alias == "name" && s.feed_type == "ty" && s.feed_id == "7";
         },
         "texts for the status file lose control characters"},
    };
    // EXPECT lets the remaining rows run after a failure, and row.what tells which claim broke.
    for (const Case& row : cases) {
        EXPECT_TRUE(row.holds(parsed(row.members))) << row.what;
    }
}

// An answer that breaks a bound yields no settings at all, so the previous configuration stays;
// the fault names the member, with its place in the answer, and the bound it broke.
TEST(FeedSettingsTest, MembersPastTheirBoundsMakeTheAnswerMalformed) {
    struct Row {
        std::string members;
        const char* fault;  // null: usable
        const char* what;
    };
    // The value goes in without escaping, so a backslash sequence in a row stays a JSON escape and
    // becomes a real line break only when the parser reads it.
    const auto text = [](const char* member, const std::string& value) {
        return "\"" + std::string(member) + "\":\"" + value + "\"";
    };
    const std::string at64(64, 'n');
    const std::string past64(65, 'n');
    constexpr const char* kNoHost = " is not a valid host name or address";
    // Rows keep bare pointers from c_str(), so this string and host must be declared before the
    // table and stay unchanged while it is used.
    const std::string alt_host = std::string("feed.server_alt[0].server") + kNoHost;
    const std::string host = std::string("feed.server") + kNoHost;
    // Lengths are tried on both sides of the bound: 64 passes and 65 fails, 253 passes and 254
    // fails. A port above 65535 behaves differently: it only drops its own server, and becomes the
    // fault when no server is left, in which case the first dropped one is named.
    const Row rows[] = {
        {text("alias", at64), nullptr, "alias at 64"},
        {text("alias", past64), "feed.alias longer than 64 bytes", "alias past 64"},
        {text("skey", at64), nullptr, "key at 64"},
        {text("skey", past64), "feed.skey longer than 64 bytes", "key past 64"},
        {text("feed_id", past64), "feed.feed_id longer than 64 bytes", "identifier past 64"},
        {text("feed_type", past64), "feed.feed_type longer than 64 bytes", "type past 64"},
        {text("protocol", past64), "feed.protocol longer than 64 bytes", "protocol past 64"},
        {text("server", kLongestHost), nullptr, "host at 253"},
        {text("server", kLongestHost + "d"), "feed.server longer than 253 bytes", "host past 253"},
        {text("server", "a.example\\nkivokey=FORGED"), host.c_str(), "line break in a host"},
        {text("server", "a.example\\r"), host.c_str(), "carriage return in a host"},
        {R"("server":"a.example","server_alt":[{"server":"b example"}])", alt_host.c_str(),
         "alternative host that is no host name"},
        {R"("server":"2001:db8::1")", nullptr, "address literal"},
        {text("ground", "1.0"), "feed.ground is not an unsigned whole number",
         "fraction where a flag belongs"},
        {text("ground", "yes"), "feed.ground is not an unsigned whole number",
         "word where a flag belongs"},
        {text("interval", "1x"), "feed.interval is not an unsigned whole number",
         "letters after a number"},
        {text("wants_wifi", "-1"), "feed.wants_wifi is not an unsigned whole number",
         "sign on an unsigned number"},
        {text("latitude", "51.4N"), "feed.latitude is not a decimal number",
         "letters after a coordinate"},
        {text("altitude", "1e3"), "feed.altitude is not a decimal number", "exponent"},
        {R"("latitude":{"v":1})", "feed.latitude is not a single value",
         "object where a number belongs"},
        {text("port", "65536"), "feed.port above 65535",
         "the only server dropped: nothing to feed"},
        {R"("port":"65536","server_alt":[{"port":"70000"}])", "feed.port above 65535",
         "every server dropped: the first is named"},
        {R"("port":"65536","server_alt":[{"port":"1"}])", nullptr,
         "a dropped server beside a kept one"},
    };
    for (const Row& row : rows) {
        cjson document;
        const std::string answer = "{\"result\":\"success\",\"feed\":{" + row.members + "}}";
        ASSERT_EQ(document.parse_cc(answer), 1) << row.what;
        // Settings and fault exclude each other: a usable answer has settings and no fault, a
        // malformed one has a fault and no settings.
        const kivo::decoder::FeedAnswer read = kivo::decoder::read_feed_answer(document);
        EXPECT_EQ(read.settings.has_value(), row.fault == nullptr) << row.what;
        // The null case is split off because a std::string must not be built from a null pointer.
        EXPECT_EQ(read.fault, row.fault ? std::optional<std::string>(row.fault) : std::nullopt)
            << row.what;
    }
    // Airports lie outside "feed", so their path starts at the top of the answer. The first entry
    // has no lon, which is allowed, so the fault must come from index 1, where "north" is no
    // number.
    cjson airports;
    ASSERT_EQ(
        airports.parse_cc(R"({"feed":{},"airports":[{"lat":"1"},{"lat":"north","lon":"2"}]})"), 1);
    EXPECT_EQ(kivo::decoder::read_feed_answer(airports).fault,
              "airports[1].lat is not a decimal number");
}

// Covers the edge of 16 bits, where 65535 is kept and 65536 dropped, and a port with more digits
// than a 64-bit integer can hold.
TEST(FeedSettingsTest, ServerWithAPortPast16BitsIsLeftOutWithALine) {
    const FeedSettings s = parsed(
        R"("server":"a.example","port":"65536",)"
        R"("server_alt":[{"server":"b.example","port":"65535"},{"server":"c.example","port":"99999999999999999999999"}])");
    EXPECT_EQ(s.servers, std::vector<ACServer>{ACServer("b.example", 65535)});
    // Each line is complete, with its tag and line break. It quotes the port as it was sent, not a
    // saturated number, and server_alt[1] counts positions in the answer, not among the servers
    // kept.
    EXPECT_EQ(s.dropped_servers,
              (std::vector<std::string>{
                  "[feed][w]Server entry server dropped: port 65536 of a.example is above 65535\n",
                  "[feed][w]Server entry server_alt[1] dropped: port 99999999999999999999999 of "
                  "c.example is above 65535\n"}));
}

TEST(FeedSettingsTest, AirportsAndTheMissingFeedObject) {
    const FeedSettings s =
        parsed("", R"("airports":[{"lat":"51.47","lon":"-0.45"},{"lon":"2"}],"mlat":{})");
    // ASSERT, because the lines below index the vector and would read past its end if an entry
    // were lost.
    ASSERT_EQ(s.airports.size(), 2u);
    // Pairs hold latitude first, then longitude. The tolerance allows for decimals without an
    // exact binary value.
    EXPECT_NEAR(s.airports[0].first, 51.47, 1e-6);
    EXPECT_NEAR(s.airports[0].second, -0.45, 1e-6);
    EXPECT_EQ(s.airports[1], std::make_pair(0.0, 2.0));  // a missing coordinate is 0

    // Three ways to have no feed object: the member is absent, it is a string instead of an
    // object, or the text does not parse at all. The parse result is discarded since "{" is meant
    // to fail.
    for (const char* text :
         {R"({"result":"success"})", R"({"result":"success","feed":"1"})", "{"}) {
        cjson document;
        (void)document.parse_cc(text);
        EXPECT_FALSE(parse_feed_settings(document).has_value()) << text;
    }
}

TEST(FeedSettingsTest, ServersModeAndSenderSettingsWithTheOptions) {
    // b.example with port 8099 stands both as the main server and as an alternative, so four
    // entries name only three different servers.
    const FeedSettings s = parsed(
        R"("server":"b.example","port":"8099","server_alt":[{"server":"a.example","port":"8099"},{"server":"b.example","port":"8099"},{"server":"c.example","port":"80"}],)"
        R"("protocol":"tcp","skey":"secret","alias":"KIVO1","interval":"2","extended-mode-s":"0")");
    FeedOptions options;
    // Tried by port, then host; a server named twice is tried once.
    const auto servers = kivo::decoder::choose_servers(s, options);
    // The result is optional, so it has to be checked before the dereferences below.
    ASSERT_TRUE(servers);
    // Port 80 puts c.example first although its host sorts last; the two on 8099 are then ordered
    // by host, which moves the main server b.example to the end.
    EXPECT_EQ(*servers,
              (std::vector<ACServer>{{"c.example", 80}, {"a.example", 8099}, {"b.example", 8099}}));

    auto sender = kivo::decoder::sender_settings(s, options, *servers);
    EXPECT_EQ(sender.mode, PROTO_MODE::TCP);
    EXPECT_EQ(sender.key, "secret");
    EXPECT_EQ(sender.feed_name, "KIVO1");
    EXPECT_EQ(sender.max_age, 15);
    // Metadata is off because the answer has extended-mode-s "0" and the option is not set;
    // further down the option alone turns it on against the same answer.
    EXPECT_FALSE(sender.metadata);

    options.net_proto = "udp";  // the option wins over protocol
    options.extended_mode_s = true;
    sender = kivo::decoder::sender_settings(s, options, *servers);
    EXPECT_EQ(sender.mode, PROTO_MODE::UDP);
    EXPECT_TRUE(sender.metadata);

    options.net_host = "10.1.1.1";
    options.net_port = 30004;
    // A host given by option replaces the whole list, alternatives included, so a single server
    // remains out of three.
    EXPECT_EQ(*kivo::decoder::choose_servers(s, options),
              (std::vector<ACServer>{{"10.1.1.1", 30004}}));
    options.net_host = "disabled";
    // "disabled" gives no list at all, rather than an empty one, even though net_port is still set
    // to 30004.
    EXPECT_FALSE(kivo::decoder::choose_servers(s, options));

    // The match is exact and case-sensitive: "TCP" is not "tcp". Whatever is not one of the three
    // known words, the empty text included, means ANY.
    const std::pair<const char*, PROTO_MODE> modes[] = {
        {"tcp", PROTO_MODE::TCP}, {"udp", PROTO_MODE::UDP}, {"trunk", PROTO_MODE::UDP_TRUNK},
        {"", PROTO_MODE::ANY},    {"TCP", PROTO_MODE::ANY}, {"http", PROTO_MODE::ANY},
    };
    for (const auto& [text, mode] : modes) {
        EXPECT_EQ(kivo::decoder::feed_mode(text), mode) << text;
    }
}

TEST(FeedSettingsTest, OptionsFromTheStore) {
    {
        // from_option_store() takes no argument, so the store has to be alive while it is called;
        // the braces end this one before the next is set up.
        const OptionStore store({"--net-host=h", "--net-port=30004", "--net-proto=udp",
                                 "--no-stats", "--extended-mode-s=yes"});
        const FeedOptions o = FeedOptions::from_option_store();
        EXPECT_EQ(o.net_host, "h");
        EXPECT_EQ(o.net_port, 30004);
        EXPECT_EQ(o.net_proto, "udp");
        EXPECT_TRUE(o.extended_mode_s);
        EXPECT_TRUE(o.no_stats);
    }
    {
        // In the file the key turns the statistics off whatever its value.
        const OptionStore store({}, {{"no-stats", "no"}, {"extended-mode-s", "1"}});
        const FeedOptions o = FeedOptions::from_option_store();
        EXPECT_FALSE(o.net_host);
        EXPECT_EQ(o.net_port, 8099);
        // "1" from the file leaves this off, whereas "yes" on the command line turned it on in the
        // block above.
        EXPECT_FALSE(o.extended_mode_s);
        EXPECT_TRUE(o.no_stats);
    }
}

TEST(FeedRequestTest, ExtraPartsInOrderAndEncoded) {
    kivo::decoder::FeedRequestFacts facts;
    facts.os = "linux";
    facts.os_runtime = "debian 12 (bookworm)";
    facts.version = "1.0.48-0";
    facts.receiver = "beast-tcp";
    // Facts left unset are omitted together with their names, except system, which is sent empty.
    // Blanks and parentheses are percent-encoded, while dots and hyphens stay as they are.
    EXPECT_EQ(kivo::decoder::feed_request_extra(facts),
              "&system=&os=linux&os_runtime=debian%2012%20%28bookworm%29&v=1.0.48-0&rx=beast-tcp");
    facts.mlat = true;
    facts.local_ips = "192.168.1.5,fe80::1%eth0";
    facts.piaware = 2;
    // New parts take fixed places instead of being appended: mlat comes before os, and ipaddr
    // before rx. The percent sign in fe80::1%eth0 becomes %25, so decoding gives back the same
    // address.
    EXPECT_EQ(kivo::decoder::feed_request_extra(facts),
              "&system=&mlat=1&os=linux&os_runtime=debian%2012%20%28bookworm%29&v=1.0.48-0"
              "&ipaddr=192.168.1.5%2Cfe80%3A%3A1%25eth0&rx=beast-tcp&pa=2");
}

}  // namespace
