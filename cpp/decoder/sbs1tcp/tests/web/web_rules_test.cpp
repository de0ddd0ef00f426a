// The web interface's rules: who may reach it, settings forms, masked key, Wi-Fi names.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sbs1tcp/web/web_contents.h>
#include <sbs1tcp/web/web_server.h>
#include <test_support/option_store.h>

#include "web/machine_name_files.h"
#include "web/web_rules.h"

namespace {

using kivo::decoder::web::FileValues;
using kivo::decoder::web::Variables;
namespace web = kivo::decoder::web;

// Tables of inputs and expected answers drive the web interface's rule functions directly, with no
// server or socket in between. Each row goes through one function, and its input or a short reason
// is printed on failure so that the row can be found. Two helpers prepare input: one turns address
// text into the socket address the access rule takes, the other packs and unpacks gzip data for
// the archive tests. The settings tests share one constant set of stored values. The key-related
// tests look for a key's plain form in the output and for the masked form of equal length.
sockaddr_storage peer(const std::string& text) {
    sockaddr_storage storage{};
    if (text.find(':') != std::string::npos) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
        in6.sin6_family = AF_INET6;
        // inet_pton returns 1 only for text it could parse, so a mistyped row is reported here
        // instead of being judged as the all-zero address. It is an EXPECT because gtest's ASSERT
        // macros need a function returning void.
        EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr), 1) << text;
    } else {
        auto& in = reinterpret_cast<sockaddr_in&>(storage);
        in.sin_family = AF_INET;
        EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &in.sin_addr), 1) << text;
    }
    return storage;
}

TEST(WebAccess, PrivateNetworkTable) {
    struct Case {
        const char* address;
        bool served;
    };
    // The link-local range fe80::/10 fixes the first ten bits, so its second byte runs from 0x80
    // to 0xbf: febf::1 is the last block inside and fe7f::1 lies just below.
    const Case cases[] = {
        {"10.1.2.3", true},
        {"172.15.255.255", false},  // just below 172.16/12
        {"172.16.0.0", true},
        {"172.31.255.255", true},
        {"172.32.0.0", false},  // just above
        {"192.168.0.1", true},
        {"100.64.0.1", false},  // carrier-grade NAT is not the owner's network
        {"127.0.0.1", false},   // the same-host rule admits it, not the list
        {"8.8.8.8", false},
        {"::1", true},
        {"::ffff:10.0.0.1", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:172.32.0.1", false},
        {"::ffff:100.64.0.1", false},
        {"fe80::1", true},
        {"febf::1", true},
        {"fe7f::1", false},
        {"fd00::1", false},  // unique local addresses are not served
        {"::", false},
        {"2001:db8::1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(web::is_private_peer(peer(c.address)), c.served) << c.address;
    }
    // A peer of neither IP family must be refused by its family alone; the rest of the storage is
    // zero and holds no address to judge.
    sockaddr_storage unix_peer{};
    unix_peer.ss_family = AF_UNIX;
    EXPECT_FALSE(web::is_private_peer(unix_peer));
}

// The port is split off, case is ignored, and what is left must equal one of the machine's names
// as a whole. "Receiver.Home.Arpa:8754" becomes "receiver.home.arpa", which is the host name
// joined to the second search domain. IP literals pass whatever the address, as they involve no
// name lookup.
TEST(WebAccess, HostHeaderNamesThisMachine) {
    const web::MachineNames names{"receiver", "receiver.example.org", {"lan", "home.arpa"}};
    struct Case {
        const char* host;
        bool own;
    };
    // The refused rows guard the whole-name comparison: an own name followed by more labels, an
    // own name with a letter added at either end, and a search domain behind another host must
    // each fail. A port has to be digits or empty, so "87x4" refuses the header even though
    // "localhost" would match.
    const Case cases[] = {
        {"192.168.1.20:8754", true},
        {"192.168.1.20", true},
        {"localhost:8754", true},
        {"LocalHost", true},
        {"receiver:8754", true},  // the machine's own name
        {"receiver.local:8754", true},
        {"RECEIVER.Local", true},
        {"receiver.example.org:8754", true},  // fully qualified
        {"receiver.lan", true},               // each search domain
        {"Receiver.Home.Arpa:8754", true},
        {"[::1]:8754", true},
        {"[fe80::1]", true},
        {"localhost:", true},  // an empty port is no port
        {"[::1]:", true},
        {":", false},  // an empty port does not make an empty name one
        {"localhost::", false},
        {"[::1]::", false},
        {"attacker.example:8754", false},  // a name rebound to this address
        {"localhost.attacker.example", false},
        {"192.168.1.20.attacker.example", false},
        {"receiver.attacker.example", false},
        {"receiver.lan.attacker.example", false},
        {"receiver.local.attacker.example", false},
        {"other.local", false},
        {"other.lan", false},
        {"xreceiver.lan", false},
        {"receiverx.local", false},
        {"receiver.", false},
        {"receiver.localx", false},
        {"example.org", false},
        {"localhost:87x4", false},
        {"[::1", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(web::is_own_host(c.host, names), c.own) << c.host;
    }
    // Without a host name there is no <host>.<domain> to match.
    const web::MachineNames nameless{"", "", {"lan"}};
    // Joining an empty host name to a domain would produce ".lan" and ".local", strings a Host
    // header can carry, so these must not match; nor may a bare domain.
    for (const char* host : {".local", ".lan", "lan", "local"}) {
        EXPECT_FALSE(web::is_own_host(host, nameless)) << host;
    }
}

// Both functions take the file's text, not its path, so the resolver rules can be checked without
// touching the system's files.
TEST(WebAccess, MachineNamesFromResolverFiles) {
    // The text mixes what a real file may hold: both comment signs, a tab as separator, a comment
    // behind a value, a trailing dot on a domain, and two lines that both set the search list.
    const std::string resolv_conf =
        "# from the DHCP lease\n"
        "nameserver 192.168.1.1\n"
        "search lan home.arpa.\n"
        ";search commented.example\n"
        "domain\texample.org # the old keyword\n"
        "options ndots:1\n";
    // The last line that sets the list replaces the earlier ones, so `domain` wins here over the
    // `search` line above it. With another `search` appended, that one wins in turn, and
    // "home.arpa." loses its final dot.
    EXPECT_EQ(web::search_domains(resolv_conf), std::vector<std::string>{"example.org"});
    EXPECT_EQ(web::search_domains(resolv_conf + "search lan home.arpa.\n"),
              (std::vector<std::string>{"lan", "home.arpa"}));
    // A `search` line without words gives an empty list, not a list holding one empty domain,
    // which would later be joined to the host name.
    EXPECT_TRUE(web::search_domains("nameserver 1.1.1.1\nsearch\n").empty());

    const std::string hosts =
        "127.0.0.1\tlocalhost\n"
        "# 127.0.1.1 receiver.commented.example receiver\n"
        "127.0.1.1 receiver.example.org receiver # this machine\n"
        "::1 localhost ip6-localhost\n"
        "192.168.1.9 receiver.other.example receiver\n";
    EXPECT_EQ(web::canonical_name(hosts, "receiver"), "receiver.example.org");
    EXPECT_EQ(web::canonical_name(hosts, "RECEIVER"), "receiver.example.org");
    EXPECT_EQ(web::canonical_name(hosts, "receiver.example.org"), "receiver.example.org");
    // An unknown or empty name gives an empty string, the value that stands for no canonical name
    // in MachineNames.
    EXPECT_EQ(web::canonical_name(hosts, "printer"), "");
    EXPECT_EQ(web::canonical_name(hosts, ""), "");
    // The first field is an address and never counts as a name, so looking it up finds nothing.
    EXPECT_EQ(web::canonical_name("127.0.1.1\n", "127.0.1.1"), "") << "an address alone";
}

// What the files keep is bounded: the first 64 search domains, and no word longer than a name.
TEST(WebAccess, MachineNamesAreBounded) {
    std::string resolv_conf = "search";
    std::vector<std::string> first_64;
    for (int i = 0; i < 100; ++i) {
        resolv_conf += " d" + std::to_string(i) + ".example";
        if (i < 64) {
            first_64.push_back("d" + std::to_string(i) + ".example");
        }
    }
    // The bound applies to the list that wins: early.example is dropped with its line and takes up
    // none of the 64 places, so d0 to d63 remain.
    EXPECT_EQ(web::search_domains("search early.example\n" + resolv_conf + "\n"), first_64);

    // 300 characters is more than a DNS name can have.
    const std::string too_long(300, 'x');
    // Only the overlong word is dropped; the rest of its line still counts.
    EXPECT_EQ(web::search_domains("search " + too_long + " lan\n"),
              std::vector<std::string>{"lan"});
    // When the overlong word stands in the canonical place the lookup gives nothing, rather than
    // moving on to the alias behind it. As a mere alias, in the next check, it is passed over and
    // the match after it still holds.
    EXPECT_EQ(web::canonical_name("127.0.1.1 " + too_long + " receiver\n", "receiver"), "");
    EXPECT_EQ(web::canonical_name("127.0.1.1 receiver.example.org " + too_long + " receiver\n",
                                  "receiver"),
              "receiver.example.org");
}

// The first argument is the raw header block, the second the Host value that the origin is
// compared with. One accepted marker is enough, but a request showing none is refused.
TEST(WebAccess, SameOriginMarkers) {
    struct Case {
        const char* headers;
        bool same;
        const char* why;
    };
    const Case cases[] = {
        {"X-Requested-With: XMLHttpRequest\r\n", true, "jQuery's marker"},
        {"Origin: http://localhost:8754\r\n", true, "own origin"},
        {"Referer: http://localhost:8754/settings.html\r\n", true, "own page"},
        {"Referer: http://localhost:8754\r\n", true, "origin-only referrer"},
        {"Origin: http://127.0.0.2:8754\r\n", false, "another origin"},
        {"Referer: http://localhost:87541/x\r\n", false, "another port"},
        {"Referer: http://localhost:8754.attacker.example/\r\n", false, "a prefix only"},
        {"Origin: null\r\nReferer: http://localhost:8754/\r\n", false, "Origin decides"},
        {"X-Requested-With: fetch\r\n", false, "another marker"},
        {"", false, "no evidence at all"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(web::is_same_origin(c.headers, "localhost:8754"), c.same) << c.why;
    }
}

// The `ipv6` flag tells which kind of socket will be bound, and the address must fit it: either
// wildcard turns into that family's own, an IPv4 address is mapped for an IPv6 socket, and an IPv6
// address has no form for an IPv4 one. Interface names are refused, so a setting that can't be
// honoured doesn't widen to every interface.
TEST(WebAccess, ListenAddressFromBindInterface) {
    struct Case {
        const char* bind;
        bool ipv6;
        const char* expected;  // null: refused
    };
    const Case cases[] = {
        {"", true, "::"},
        {"", false, "0.0.0.0"},
        {"0.0.0.0", true, "::"},  // every interface, as the refusal text advises
        {"::", false, "0.0.0.0"},
        {"192.168.1.5", true, "::ffff:192.168.1.5"},  // not the wildcard
        {"192.168.1.5", false, "192.168.1.5"},
        {"fe80::2", true, "fe80::2"},
        {"fe80::2", false, nullptr},
        {"eth0", true, nullptr},  // fails closed
        {"192.168.1.256", false, nullptr},
    };
    for (const auto& c : cases) {
        const auto address = web::listen_address(c.bind, 8754, c.ipv6);
        if (c.expected == nullptr) {
            // A refused row has no address to look into, so the loop moves on before the
            // dereference below.
            EXPECT_FALSE(address) << c.bind;
            continue;
        }
        ASSERT_TRUE(address) << c.bind;
        // INET6_ADDRSTRLEN covers the longest text of either family including the terminator, so
        // one buffer serves both branches.
        char text[INET6_ADDRSTRLEN] = {};
        if (c.ipv6) {
            // The storage is read as the family the row asked for. The port went in as a plain
            // number and must be in network byte order here, hence ntohs before comparing.
            const auto& in6 = reinterpret_cast<const sockaddr_in6&>(*address);
            ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
            EXPECT_EQ(ntohs(in6.sin6_port), 8754);
        } else {
            const auto& in = reinterpret_cast<const sockaddr_in&>(*address);
            ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
            EXPECT_EQ(ntohs(in.sin_port), 8754);
        }
        EXPECT_STREQ(text, c.expected) << c.bind;
    }
}

// What the settings file holds before a save. The key has 16 characters, so its masked form is
// "AB" and 14 asterisks; that form, the empty key and the unchanged program path are judged
// against these values.
const FileValues kStored = {{"kivokey", "ABCDEFGHIJKLMNOP"},
                            {"receiver", "dvbt"},
                            {"path", "/usr/lib/kivo/dump1090"},
                            {"procargs", "--gain 40"}};

// Accepted forms yield the values to write. A row lists only the keys it cares about; others in
// the result go unchecked, such as `uat-port` and `raw` in the well-formed row, which need only be
// accepted.
TEST(WebSettingsSave, AcceptedFormsAndWhatTheyWrite) {
    struct Case {
        Variables form;
        Variables expected_subset;
        const char* why;
    };
    // In the first row the form says "no" for `mlat-without-gps` yet "yes" is saved, because the
    // value follows `mlat`. The absent keys matter as much: a save that filled them in would
    // rewrite lines the user never sent.
    const Case cases[] = {
        {{{"mlat", "yes"}, {"receiver", "beast-tcp"}, {"mlat-without-gps", "no"}},
         {{"mlat", "yes"}, {"mlat-without-gps", "yes"}, {"receiver", "beast-tcp"}},
         "mlat decides mlat-without-gps"},
        {{{"kivokey", "AB**************"}},
         {{"kivokey", "ABCDEFGHIJKLMNOP"}},
         "the masked key sent back keeps the stored key"},
        // Absent from the save, so the file keeps their lines as they are.
        {{{"bs", "yes"}},
         {{"kivokey", "<absent>"},
          {"receiver", "<absent>"},
          {"path", "<absent>"},
          {"procargs", "<absent>"},
          {"gt", "<absent>"},
          {"mlat-without-gps", "<absent>"}},
         "keys left out stay out"},
        {{{"kivokey", ""}, {"receiver", ""}},
         {{"kivokey", "ABCDEFGHIJKLMNOP"}, {"receiver", "dvbt"}},
         "empty key and receiver keep their values"},
        {{{"kivokey", "ZYXWVUTSRQPONM12"}, {"path", "/usr/lib/kivo/dump1090"}},
         {{"kivokey", "ZYXWVUTSRQPONM12"}},
         "a new key; the program sent back unchanged"},
        {{{"host", "192.168.10.1:10000"},
          {"uat-port", "30978"},
          {"baudrate", "3000000"},
          {"raw", "no"},
          {"gt", "30"}},
         {{"host", "192.168.10.1:10000"}, {"baudrate", "3000000"}, {"gt", "30"}},
         "well-formed values"},
        {{{"host", "localhost"}, {"gt", "4294967295"}},
         {{"host", "localhost"}, {"gt", "4294967295"}},
         "a host without a port; the longest time-out"},
    };
    for (const auto& c : cases) {
        const auto saved = web::settings_to_save(c.form, kStored);
        ASSERT_TRUE(saved) << c.why;
        for (const auto& [key, value] : c.expected_subset) {
            // `at` throws for a missing key, so `count` comes first, and a missing key is turned
            // into the marker "<absent>" that the rows can expect like a value.
            EXPECT_EQ(saved->count(key) ? saved->at(key) : "<absent>", value)
                << c.why << ": " << key;
        }
    }
}

// One bad field refuses the whole form: the result is empty, and nothing of the form's other
// fields is saved.
TEST(WebSettingsSave, RefusedForms) {
    struct Case {
        Variables form;
        const char* why;
    };
    // Several rows lie one step outside a limit whose inner side the accepted forms use: a `gt` of
    // 29 against 30, and 4294967296 against 4294967295, the largest 32-bit number. The masked key
    // with an "X" behind it has 17 characters, so it is neither the masked form nor a valid new
    // key.
    const Case cases[] = {
        {{{"path", "/usr/bin/wget"}}, "the program is chosen in the file only"},
        {{{"procargs", "-O /etc/cron.d/x http://x"}}, "its arguments too"},
        {{{"host", "a\nkivokey=stolen"}}, "a line break would add a key"},
        {{{"host", "a\"b"}}, "a quote ends the value"},
        {{{"receiver", "nonsense"}}, "an unknown receiver"},
        {{{"kivokey", "short"}}, "a key the next start refuses"},
        {{{"kivokey", "AB**************X"}}, "not the masked key"},
        {{{"baudrate", "9600"}}, "not a listed rate"},
        {{{"uat-port", "70000"}}, "not a port"},
        {{{"mlat", "maybe"}}, "yes or no only"},
        {{{"host", "a b"}}, "a blank ends a value in the file"},
        {{{"host", "::1"}}, "the connection splits at the first colon"},
        {{{"host", "receiver:0"}}, "no port"},
        {{{"gt", "29"}}, "shorter than the reader allows"},
        {{{"gt", "600s"}}, "whole seconds only"},
        {{{"gt", "-600"}}, "negative"},
        {{{"gt", "4294967296"}}, "beyond 32 bits"},
        {{{"autostart", "1"}}, "yes or no only"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(web::settings_to_save(c.form, kStored)) << c.why;
    }
}

TEST(WebSettingsDocument, KeyOnlyMaskedAndValuesEscaped) {
    // The store is not passed to settings_document, yet the live section must show its
    // "beast-tcp". It has to be built before that call and stay alive through it. The command
    // line's receiver overrides the file's "dvbt", which lets the live and file sections be told
    // apart.
    const OptionStore options({"--receiver=beast-tcp"},
                              {{"kivokey", "ABCDEFGHIJKLMNOP"}, {"receiver", "dvbt"}});
    const FileValues file = {{"kivokey", "ABCDEFGHIJKLMNOP"},
                             {"receiver", "dvbt"},
                             {"procargs", "say \"hi\" \\ now"},
                             {"net-host", "feed"},
                             {"unrelated", "x"}};
    const std::string document = web::settings_document(file, true, "{\"a\":\"b\"}");
    // The whole document is searched, so the key is caught in whichever section it appears.
    EXPECT_EQ(document.find("ABCDEFGHIJKLMNOP"), std::string::npos) << document;
    // rfind with position 0 can match only at the very start, so this checks the document's
    // beginning and doesn't search the rest.
    EXPECT_EQ(document.rfind("{\"version\":1, \"os\":\"Linux\", \"live\" : "
                             "{\"version\":1,\"receiver\":\"beast-tcp\",\"kivokey\":"
                             "\"AB**************\"",
                             0),
              0u)
        << document;
    EXPECT_NE(document.find("\"file\": {\"version\":1,\"receiver\":\"dvbt\",\"kivokey\":"
                            "\"AB**************\""),
              std::string::npos);
    // The raw string shows the JSON as sent: each quote and backslash of the value has gained a
    // backslash, without which the value would end early.
    EXPECT_NE(document.find(R"("procargs":"say \"hi\" \\ now")"), std::string::npos);
    // The closing brace belongs to the pattern: it proves that `net-host` is the only key of this
    // section.
    EXPECT_NE(document.find("\"maintained\": {\"version\":1,\"net-host\":\"feed\"}"),
              std::string::npos)
        << "only the maintained keys the file holds";
    EXPECT_EQ(document.find("unrelated"), std::string::npos);
    // The monitor's text is placed as JSON, not as a quoted string, so the caller has to pass a
    // complete JSON value; otherwise the document doesn't parse.
    EXPECT_NE(document.find("\"writable\":1,\"monitor\":{\"a\":\"b\"}}"), std::string::npos);
}

TEST(WebWifi, NetworkNameTable) {
    struct Case {
        std::string name;
        bool accepted;
    };
    // 32 and 33 characters lie on either side of the length limit. The UTF-8 row has bytes above
    // 0x7F, which are negative where char is signed, so a control-character test written as a
    // plain "less than 0x20" would wrongly refuse it.
    const Case cases[] = {
        {"Home", true},
        {std::string(32, 'n'), true},  // the longest SSID
        {std::string(33, 'n'), false},
        {"", false},
        {"a\"b", false},
        {"a\\b", false},
        {"a\x01", false},
        {"caf\xC3\xA9", true},  // UTF-8 is a name
    };
    for (const auto& c : cases) {
        EXPECT_EQ(web::is_acceptable_network_name(c.name), c.accepted) << c.name;
    }
}

// Packs data into one gzip member, or unpacks one when `inflate_instead` is set. zlib's return
// codes are not looked at, so it suits only input that the tests built themselves.
std::string gzip(const std::string& data, bool inflate_instead = false) {
    z_stream stream{};
    // The buffer must take the whole result at once. For unpacking this limits the result to twice
    // the packed size plus 1024 bytes, enough for the 559-byte tar below; larger archives go
    // through unpack_one_member.
    std::string out(data.size() * 2 + 1024, '\0');
    if (inflate_instead) {
        // Adding 16 to the window bits selects the gzip header and trailer instead of zlib's own,
        // here and for packing.
        inflateInit2(&stream, 16 + MAX_WBITS);
    } else {
        deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    }
    // zlib's input pointer is not const by default, though the input is only read.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // Z_FINISH asks for everything in a single call, which works because all the input is present
    // and the output has room.
    inflate_instead ? inflate(&stream, Z_FINISH) : deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    inflate_instead ? inflateEnd(&stream) : deflateEnd(&stream);
    return out;
}

TEST(WebDiagnostics, ArchiveNeverCarriesTheKeyInClear) {
    // The key appears twice, the second time as the very last bytes with no line break behind it,
    // so masking must also reach the end of the data.
    const std::string tar =
        std::string(512, 'h') + "kivokey=ABCDEFGHIJKLMNOP\nagain ABCDEFGHIJKLMNOP";
    const auto masked = web::mask_in_archive(gzip(tar), "ABCDEFGHIJKLMNOP");
    ASSERT_TRUE(masked);
    const std::string unpacked = gzip(*masked, true);
    // A tar header records each file's size, so a mask of another length than the key would shift
    // everything after it.
    EXPECT_EQ(unpacked.size(), tar.size()) << "the tar's sizes stay right";
    EXPECT_EQ(unpacked.find("ABCDEFGHIJKLMNOP"), std::string::npos);
    EXPECT_NE(unpacked.find("again AB**************"), std::string::npos);

    EXPECT_FALSE(web::mask_in_archive("not gzip at all", "ABCDEFGHIJKLMNOP"));
    const std::string whole = gzip(tar);
    // Half of a gzip member never reaches its trailer, so it can't be known to be complete.
    EXPECT_FALSE(web::mask_in_archive(whole.substr(0, whole.size() / 2), "ABCDEFGHIJKLMNOP"))
        << "a cut archive is not served";
}

// The gzip member that is all of the data, unpacked; nothing when the data is anything else.
std::optional<std::string> unpack_one_member(const std::string& data) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
        return std::nullopt;
    }
    // 1 MiB is ample: the largest text of the table below, twice the noise and one configuration,
    // is 307,240 bytes.
    std::string out(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    // Z_STREAM_END means that the checksum and length in the trailer matched. Comparing total_in
    // with the size then rules out a second member or other bytes behind it, which inflate alone
    // would leave unread without an error.
    const bool whole = rc == Z_STREAM_END && stream.total_in == data.size();
    inflateEnd(&stream);
    return whole ? std::optional(out) : std::nullopt;
}

// Archives as `cat a.gz b.gz` and `gzip -c >> archive` make them: members one after another. A
// masked archive must unpack, as one member, to all the members' bytes joined with the key
// masked; one that holds no key goes out as it came; one that does not unpack whole is refused.
TEST(WebDiagnostics, ArchiveOfSeveralMembersIsMaskedOverAllOfThem) {
    const std::string key = "ABCDEFGHIJKLMNOP";
    const std::string masked = "AB**************";
    const std::string uptime = "uptime.txt: up 3 days, load 0.12\n";
    const std::string config = "receiver=beast\nkivokey=" + key + "\n";
    const std::string config_masked = "receiver=beast\nkivokey=" + masked + "\n";
    const std::string two = gzip(uptime) + gzip(config);
    // Bytes that pack to more than one 64 KiB output chunk, either way.
    std::string noise(150 * 1024, '\0');
    // The fixed seed gives the same bytes in each run, so a failure can be repeated. Random bytes
    // hardly compress, which keeps the packed form near 150 KiB as well and makes both reading and
    // writing cross chunk boundaries.
    std::minstd_rand random(71);
    std::generate(noise.begin(), noise.end(), [&] { return static_cast<char>(random()); });
    // Takes the string by value, so `two` stays intact for the other rows. A gzip member ends in
    // four CRC bytes and four length bytes, lowest first: size - 8 hits the CRC, and size - 1 the
    // length's top byte, where 1 instead of 0 claims 16 MiB more. Byte 2 of the header is the
    // method, 8 for deflate.
    const auto with_byte = [](std::string data, std::size_t at, char byte) {
        data[at] = byte;
        return data;
    };
    // "As it came" means byte for byte the same archive, not merely the same content packed again.
    enum class Out { as_it_came, masked, refused };
    struct Case {
        std::string archive;
        std::size_t limit;
        Out out;
        std::string text;  // what a masked archive unpacks to
        const char* why;
    };
    // The limit counts unpacked bytes over all members together: 600 + 600 passes 1000 and is
    // refused, while 500 + 500 meets it exactly and is accepted.
    constexpr std::size_t kFull = web::kMaxUnpackedArchive;
    // The key has to be searched in the joined output, as a row with "ABCDEFGH" ending one member
    // and "IJKLMNOP" opening the next shows. Only at the end of all data does a key's beginning
    // count as cut, giving "AB******"; followed by another member, the same eight characters are
    // ordinary text. Whatever follows a member must be another whole member, so padding and junk
    // refuse the archive.
    const Case cases[] = {
        {two, kFull, Out::masked, uptime + config_masked, "the key in the second member"},
        {gzip(config) + gzip(uptime), kFull, Out::masked, config_masked + uptime,
         "the key in the first member: the second is kept"},
        {gzip(noise) + gzip(noise + config), kFull, Out::masked, noise + noise + config_masked,
         "members larger than the chunks they are read and packed in"},
        {gzip("kivokey=ABCDEFGH") + gzip("IJKLMNOP\n" + uptime), kFull, Out::masked,
         "kivokey=" + masked + "\n" + uptime, "the key split across the members' boundary"},
        {gzip(uptime) + gzip(config) + gzip(uptime), kFull, Out::masked,
         uptime + config_masked + uptime, "three members, the key in the middle one"},
        {gzip(uptime) + gzip("cut output: ABCDEFGH"), kFull, Out::masked,
         uptime + "cut output: AB******", "the last member ends in the key's beginning"},
        {gzip("cut output: ABCDEFGH"), kFull, Out::masked, "cut output: AB******",
         "one member ending in the key's beginning"},
        {gzip(uptime) + gzip("ABCDEFGH") + gzip(uptime), kFull, Out::as_it_came, "",
         "a member ending in the key's beginning is no cut when another follows"},
        {gzip(uptime) + gzip(uptime) + gzip(uptime), kFull, Out::as_it_came, "",
         "three members without the key go out byte for byte"},
        {gzip(uptime), kFull, Out::as_it_came, "", "one member without the key"},
        {gzip(uptime) + "junk after it", kFull, Out::refused, "", "junk after a member"},
        {gzip(uptime) + std::string(512, '\0'), kFull, Out::refused, "",
         "zero padding after a member, which gzip would skip"},
        {gzip(uptime) + std::string(1, '\0'), kFull, Out::refused, "",
         "one zero byte after a member: too short for a header"},
        {two.substr(0, two.size() - 3), kFull, Out::refused, "",
         "the second member cut inside its length trailer"},
        {gzip(uptime) + gzip(uptime).substr(0, 12), kFull, Out::refused, "",
         "the second member cut inside its data"},
        {with_byte(two, two.size() - 8, static_cast<char>(two[two.size() - 8] ^ 1)), kFull,
         Out::refused, "", "the second member's CRC trailer does not match"},
        {with_byte(two, two.size() - 1, 1), kFull, Out::refused, "",
         "the second member's length trailer does not match"},
        {gzip(uptime) + with_byte(gzip(uptime), 2, 9), kFull, Out::refused, "",
         "the second member's header names an unknown method"},
        {gzip(std::string(600, 'u')) + gzip(std::string(600, 'v')), 1000, Out::refused, "",
         "each member under the limit, together past it"},
        {gzip(std::string(500, 'u')) + gzip(std::string(500, 'v')), 1000, Out::as_it_came, "",
         "together exactly the limit"},
    };
    for (const auto& c : cases) {
        const auto result = web::mask_in_archive(c.archive, key, c.limit);
        if (c.out == Out::refused) {
            EXPECT_FALSE(result) << c.why;
            continue;
        }
        // A failure is recorded and the loop goes on, where an ASSERT would leave the remaining
        // rows untried; dereferencing an empty result has to be avoided all the same.
        if (!result) {
            ADD_FAILURE() << "refused: " << c.why;
            continue;
        }
        if (c.out == Out::as_it_came) {
            // Compared inside EXPECT_TRUE so that a failure prints the reason and not two binary
            // archives.
            EXPECT_TRUE(*result == c.archive) << "changed: " << c.why;
            continue;
        }
        const auto unpacked = unpack_one_member(*result);
        if (!unpacked) {
            ADD_FAILURE() << "not one whole member: " << c.why;
            continue;
        }
        // Compared whole, shown by its end: the noise row is long.
        EXPECT_TRUE(*unpacked == c.text)
            << c.why << "; unpacked " << unpacked->size() << " bytes ending "
            << unpacked->substr(unpacked->size() - std::min<std::size_t>(60, unpacked->size()));
    }
}

// A program's failure text of the output cap's size, cut there with the key written so many bytes
// before it: what it shows must be what it would show had the program written the masked key. A
// text ending in the key's first characters is masked so whether or not a cut left them there.
TEST(WebDiagnostics, FailureTextCutInsideTheKeyShowsNoneOfIt) {
    // The cap is the server's default, so the texts have the size a real failure text can reach.
    const std::size_t cap = kivo::decoder::WebServerOptions{}.program_output_cap;
    constexpr const char* kKey = "ABCDEFGHIJKLMNOP";
    struct Case {
        const char* key;
        std::size_t before_cap;  // from the key's first character to the cap
        bool masked;
        const char* why;
    };
    // Four characters are the fewest that get masked. In the last row the text ends in "ABCDABCD",
    // whose last four letters are a beginning of the key as well; masking just those would show
    // "ABCDAB**", while the longest beginning gives "AB******".
    const Case cases[] = {
        {kKey, 4, true, "cut after the key's first 4 characters"},
        {kKey, 15, true, "cut before the key's last character"},
        {kKey, 16, true, "the key ending at the cap"},
        {kKey, cap / 2, true, "the key inside the first MiB"},
        {kKey, 3, false, "3 characters end too many texts: left alone"},
        {"ABCDABCDEFGHIJKL", 8, true, "the longest beginning: ABCDABCD, not its end ABCD"},
    };
    // Places the key so that it starts `before_cap` bytes before the end, then cuts at the cap:
    // with 4, only "ABCD" remains. The filler behind the key matters when `before_cap` exceeds the
    // key's length. `before_cap` must not exceed the cap, or the unsigned subtraction wraps.
    const auto capped = [&](const std::string& key, std::size_t before_cap) {
        std::string text = std::string(cap - before_cap, 'x') + key + std::string(cap, 'x');
        text.resize(cap);
        return text;
    };
    // 24 characters show a 16-character key and some filler before it; the text must be at least
    // that long.
    const auto tail = [](const std::string& text) { return text.substr(text.size() - 24); };
    for (const auto& c : cases) {
        const std::string shown = web::mask_in_text(capped(c.key, c.before_cap), c.key);
        // The expected text is built in the opposite order, key masked first and text cut
        // afterwards, so it doesn't depend on how mask_in_text finds a cut key.
        const std::string expected =
            capped(c.masked ? web::masked_key(c.key) : c.key, c.before_cap);
        // Finds the first differing byte for the message, as the texts are too long to print. It
        // walks `expected` for as long as `shown` runs, so it relies on masking keeping the
        // length.
        const auto differs = std::mismatch(shown.begin(), shown.end(), expected.begin()).first;
        EXPECT_TRUE(shown == expected) << c.why << ": differs from byte " << differs - shown.begin()
                                       << ", ends in " << tail(shown) << ", not " << tail(expected);
    }
}

}  // namespace

namespace {

namespace contents = kivo::decoder::web_contents;

// Checks that each built-in document is present under its own getter, by a text that it must
// contain, so an empty document or a wrong size is noticed.
TEST(WebContents, EveryDocumentIsBuiltIn) {
    struct Case {
        const char* name;
        const std::uint8_t* data;
        std::uint32_t size;
        const char* must_hold;
    };
    const Case cases[] = {
        {"index", contents::get_index_html(), contents::get_index_html_size(), "kivo.css"},
        {"settings", contents::get_settings_html(), contents::get_settings_html_size(),
         "jquery.js"},
        {"settings n/a", contents::get_settings_na_html(), contents::get_settings_na_html_size(),
         "charset=\"UTF-8\""},
        {"restart", contents::get_restart_html(), contents::get_restart_html_size(), "jquery.js"},
        {"shutdown", contents::get_shutdown_html(), contents::get_shutdown_html_size(),
         "jquery.js"},
        {"tracked", contents::get_tracked_html(), contents::get_tracked_html_size(), "jquery.js"},
        {"logs", contents::get_logs_html(), contents::get_logs_html_size(), "jquery.js"},
        {"wifi", contents::get_wifi_html(), contents::get_wifi_html_size(), "jquery.js"},
        {"css", contents::get_kivo_css(), contents::get_kivo_css_size(), "Verdana, sans-serif"},
        {"jquery", contents::get_jquery_js(), contents::get_jquery_js_size(), "jQuery v3.7"},
    };
    for (const auto& c : cases) {
        // The text is made from pointer and size, with no need for a terminating zero, so the
        // reported size is tested along with the data.
        const std::string text(reinterpret_cast<const char*>(c.data), c.size);
        EXPECT_NE(text.find(c.must_hold), std::string::npos) << c.name;
        // Only HTML pages need the icon line; the style sheet and the script don't begin with the
        // doctype and skip it.
        if (text.starts_with("<!DOCTYPE html>")) {
            // Or the browser asks for /favicon.ico, which is no route: an error on every page.
            EXPECT_NE(text.find("<link rel=\"icon\" href=\"data:,\">"), std::string::npos)
                << c.name;
        }
    }
    // The logo: a PNG of 800 x 164 pixels, 8-bit RGBA.
    const std::uint8_t* png = contents::get_logo_png();
    // 33 bytes are the 8-byte signature and the whole first chunk: 4 for its length, 4 for its
    // type, 13 of data and 4 of CRC. It is an ASSERT because the reads below would otherwise run
    // past a shorter image.
    ASSERT_GT(contents::get_logo_png_size(), 33u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(png), 8), "\x89PNG\r\n\x1a\n");
    // The first chunk's type follows the signature and the 4-byte length, at offset 12; its data
    // starts at 16.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(png) + 12, 4), "IHDR");
    // PNG stores numbers with the highest byte first: 800 is 00 00 03 20 in hex, so 3 * 256 + 32.
    // The bytes are widened to unsigned before the shift, as a byte shifted by 24 could reach the
    // sign bit of an int.
    const auto be32 = [&](int at) {
        return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) |
               (std::uint32_t{png[at + 2]} << 8) | png[at + 3];
    };
    EXPECT_EQ(be32(16), 800u);
    EXPECT_EQ(be32(20), 164u);
    EXPECT_EQ(png[24], 8) << "bit depth";
    EXPECT_EQ(png[25], 6) << "RGBA";
}

}  // namespace
