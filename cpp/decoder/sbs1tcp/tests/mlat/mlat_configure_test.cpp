// The MLAT client's configuration: the refusals, the settings taken and the GPS time listener.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <libcommon/cjson.h>
#include <sbs1tcp/mlat/mlat_client.h>
#include <test_support/option_store.h>

namespace {

using namespace kivo::decoder;

// A GPS decoder whose time and position validity the test sets.
class FakeGps final : public kivo::positioning::PositioningDecoderBase {
public:
    // The two flags take different routes. The time flag answers through the override below, while
    // the position flag is written to a member of the base class, under the base's own lock,
    // because the listener reads it from there.
    FakeGps(bool time, bool position) : m_time(time) {
        std::unique_lock guard(m_lock);
        m_position_valid = position;
    }
    bool is_time_valid() const override { return m_time; }
    void process_buffer() override {}

private:
    bool m_time;
};

// The shared state, and the client when one is given, as at program start for one case.
class Reset {
public:
    // Resetting at both ends means that a case neither inherits state from an earlier test nor
    // leaves any behind, even when an ASSERT returns early.
    explicit Reset(MlatClient* client = nullptr) : m_client(client) { reset(); }
    ~Reset() { reset(); }
    Reset(const Reset&) = delete;
    Reset& operator=(const Reset&) = delete;

private:
    // The globals are reset with or without a client. The GPS listener test builds no client and
    // passes none, hence the null test.
    void reset() {
        ResetMlatClientForTest();
        if (m_client != nullptr) {
            m_client->reset();
        }
    }
    MlatClient* m_client;
};

// The client under test, told that the feed is mobile when `mobile` says so.
class MlatConfigure : public ::testing::Test {
protected:
    // What the MLAT thread reads of the client at a connect.
    MlatServerSettings mlat_server_settings() const { return client.server_settings(); }

    // This must stay declared before `client`: members are initialised in declaration order, and
    // the client's dependency keeps a reference to this flag.
    bool mobile = false;
    MlatClient client{told_mobile(mobile)};

private:
    // The flag is taken by reference and captured by reference, so a test can change `mobile`
    // after the client is built and the next question sees the new value. A by-value parameter
    // would leave the lambda with a dangling reference.
    static MlatClientDependencies told_mobile(const bool& mobile) {
        MlatClientDependencies dependencies;
        dependencies.feed_is_mobile = [&mobile] { return mobile; };
        return dependencies;
    }
};

TEST_F(MlatConfigure, RefusalsTable) {
    struct Row {
        const char* what;
        const char* json;  // null: no "mlat" object
        bool mobile;
    };
    const Row rows[] = {
        {"no mlat object", nullptr, false},
        {"no enabled member", R"({"server":"a"})", false},
        {"enabled 0", R"({"enabled":"0","server":"a"})", false},
        {"enabled 2", R"({"enabled":2})", false},
        {"mobile feed", R"({"enabled":"1","server":"a"})", true},
    };
    // Reset is declared first in each pass and so destroyed last, after the options and the
    // document of that row are gone.
    for (const auto& row : rows) {
        const Reset reset(&client);
        const OptionStore options({});
        mobile = row.mobile;
        cjson doc;
        // Stays null for the row without JSON, which is how configure() is told that there was no
        // "mlat" object.
        cjsonnode* node = nullptr;
        if (row.json != nullptr) {
            ASSERT_EQ(doc.parse_cc(row.json), 1) << row.what;
            node = &doc;
        }
        client.configure(node);
        // A refusal still counts as information received: the two flags are separate, so "not
        // permitted" can be told from "not yet known".
        EXPECT_TRUE(g_mlat_info_received.load()) << row.what;
        EXPECT_FALSE(g_mlat_permitted.load()) << row.what;
        EXPECT_EQ(mlat_server_settings().port, kDefaultMlatPort) << row.what << ": unchanged";
    }
}

TEST_F(MlatConfigure, SettingsTable) {
    struct Row {
        const char* what;
        std::vector<std::string> options;
        std::string json;
        std::string host;
        std::uint16_t port;
        std::string mode;
        std::string nickname;
        unsigned reduce_flow;
    };
    // 200 characters of labels of 49 and a dot: a valid name, longer than the field.
    std::string long_host;
    // Each turn adds 50 characters, so four turns reach exactly 200. The cut to 127 then falls
    // inside the third label: 50 + 50 + 27.
    while (long_host.size() < 200) {
        long_host += std::string(49, 'h') + ".";
    }
    long_host.resize(200);
    // Text fields are cut by bytes. The escaped letter takes two bytes in UTF-8: after 30 letters
    // only one of the 31 bytes is left, so it is dropped whole, while after 29 it ends exactly at
    // 31. A missing server empties the host, whereas an invalid one keeps the host that the reset
    // put there. Reduce-flow takes base prefixes: "017" is 15, and "0x1f", which is 31, ends up as
    // 15 too.
    const Row rows[] = {
        {"all given",
         {},
         R"({"enabled":"1","server":"m.example","server-port":"19999","mode":"tcp","alias":"Me","reduce-flow":"3"})",
         "m.example",
         19999,
         "tcp",
         "Me",
         3},
        {"missing members", {}, R"({"enabled":1})", "", kDefaultMlatPort, "", "", 0},
        {"cut to the fields",
         {},
         R"({"enabled":"1","server":")" + long_host + R"(","mode":"tcpx","alias":")" +
             std::string(40, 'a') + R"(","reduce-flow":"0x1f"})",
         long_host.substr(0, 127),
         kDefaultMlatPort,
         "tcp",
         std::string(31, 'a'),
         15},
        {"the alias is cut between characters",
         {},
         R"({"enabled":"1","alias":")" + std::string(30, 'a') + R"(\u00fc"})",
         "",
         kDefaultMlatPort,
         "",
         std::string(30, 'a'),
         0},
        {"an alias whose last character ends at the bound",
         {},
         R"({"enabled":"1","alias":")" + std::string(29, 'a') + R"(\u00fc"})",
         "",
         kDefaultMlatPort,
         "",
         std::string(29, 'a') + "\xc3\xbc",
         0},
        {"a name that cannot be one keeps the one in use",
         {},
         R"({"enabled":"1","server":"m.example\nkivokey=FORGED"})",
         "mlat.kivofeed.net",
         kDefaultMlatPort,
         "",
         "",
         0},
        {"reduce-flow in octal",
         {},
         R"({"enabled":"1","reduce-flow":"017"})",
         "",
         kDefaultMlatPort,
         "",
         "",
         15},
        {"a bad port keeps the one in use",
         {},
         R"({"enabled":"1","server-port":"0"})",
         "",
         kDefaultMlatPort,
         "",
         "",
         0},
        {"options win",
         {"--mlat-server=opt.example", "--mlat-server-port=20001"},
         R"({"enabled":"1","server":"m.example","server-port":"19999"})",
         "opt.example",
         20001,
         "",
         "",
         0},
    };
    for (const auto& row : rows) {
        const Reset reset(&client);
        std::vector<std::string> args = row.options;
        // This value has a seventh pair and is 20 characters long, so the MAC check below also
        // shows the cut.
        args.push_back("--hwaddr=02:00:00:00:00:01:ff");
        const OptionStore options(args);
        cjson doc;
        ASSERT_EQ(doc.parse_cc(row.json), 1) << row.what;
        client.configure(&doc);
        // A second configuration like the daily refresh's must not undo the options.
        client.configure(&doc);
        const auto s = mlat_server_settings();
        EXPECT_TRUE(g_mlat_permitted.load()) << row.what;
        EXPECT_EQ(s.host, row.host) << row.what;
        EXPECT_EQ(s.port, row.port) << row.what;
        EXPECT_EQ(s.mode, row.mode) << row.what;
        EXPECT_EQ(s.nickname, row.nickname) << row.what;
        EXPECT_EQ(s.mac, "02:00:00:00:00:01") << row.what << ": 17 characters";
        EXPECT_EQ(g_mlat_reduce_flow.load(), row.reduce_flow) << row.what;
    }
}

// The default port in the table above comes from the reset before each row. Here no reset lies
// between the two configurations, so a missing port must leave 19999 in place.
TEST_F(MlatConfigure, PortOfAnEarlierConfigurationStaysWhenTheNextHasNone) {
    const Reset reset(&client);
    const OptionStore options({});
    cjson first;
    ASSERT_EQ(first.parse_cc(R"({"enabled":"1","server-port":"19999"})"), 1);
    client.configure(&first);
    cjson second;
    ASSERT_EQ(second.parse_cc(R"({"enabled":"1"})"), 1);
    client.configure(&second);
    EXPECT_EQ(mlat_server_settings().port, 19999);
}

TEST(MlatGpsTime, ListenerNeedsValidTimeAndPosition) {
    struct Row {
        bool time;
        bool position;
        bool valid;
    };
    const Row rows[] = {{true, true, true}, {true, false, false}, {false, true, false}};
    for (const auto& row : rows) {
        const Reset reset;
        // Start from the opposite of the expected result, so that the listener has to change the
        // flag itself; a listener that did nothing would fail every row.
        SetMlatGpsTimeForTest(!row.valid);
        const FakeGps gps(row.time, row.position);
        tm utc{};
        // tm counts years from 1900 and months from 0, so this is 15 December 2026, 12:30:05.
        utc.tm_year = 2026 - 1900;
        utc.tm_mon = 11;
        utc.tm_mday = 15;
        utc.tm_hour = 12;
        utc.tm_min = 30;
        utc.tm_sec = 5;
        const auto now = std::chrono::steady_clock::now();
        mlat_gps_time_listener(gps, utc, now);
        EXPECT_EQ(g_mlat_is_time_valid.load(), row.valid);
        EXPECT_EQ(g_mlat_gps_time.load(), row.valid);
        if (row.valid) {
            // 20802 days after the epoch, times 86400, plus 45005 seconds of the day gives this
            // value; the next two checks take the day and the seconds back out of it.
            EXPECT_EQ(g_mlat_utc_timestamp.load(), 1'797'337'805);
            EXPECT_EQ(mlat_get_utc_day(), 1'797'337'805 / 86400);
            EXPECT_EQ(g_mlat_tods_gps.load(), 12 * 3600 + 30 * 60 + 5);
        } else {
            EXPECT_EQ(mlat_get_utc_day(), kNoUtcDay);
        }
    }
}

}  // namespace
