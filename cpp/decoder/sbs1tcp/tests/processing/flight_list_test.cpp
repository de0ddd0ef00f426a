// The flight list: its entries, the last minute only (also past 2038), callsigns escaped.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include <libcommon/cjson.h>
#include <libcommon/monitor.h>
#include <sbs1tcp/processing/flight_list.h>

namespace {

using kivo::decoder::AircraftMap;
using kivo::decoder::flight_list_text;
using kivo::libdecode::sAircraft;
namespace bit = kivo::libdecode::aircraft_bit;

// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t kNow = 1700000000;

// Fills the record for the address, making it if needed, and returns a reference into the table so
// that a test can change single fields. The values show how the list formats them: latitude
// 52.123456 is listed as 52.12, squawk 0x7700 as "7700" and vertical rate -65 as -66. No validity
// bit is set here.
sAircraft& golden(AircraftMap& table, unsigned address = 0x4840D6) {
    sAircraft& a = table[address];
    a.address = address;
    a.lat = 52.123456;
    a.lon = 4.5;
    a.track = 123.5f;
    a.altitude = 35000;
    a.ground_speed_history.push(450, 0);
    a.squawk_history.push(0x7700, 0);
    a.vertical_rate = -65;
    a.last_message_time = {static_cast<std::uint32_t>(kNow), 0};
    a.callsign = "KLM123";
    return a;
}

TEST(FlightList, GoldenEntryAndEmptyList) {
    AircraftMap table;
    EXPECT_EQ(flight_list_text(table, kNow), "kivo_callback({});");
    golden(table);
    EXPECT_EQ(flight_list_text(table, kNow),
              "kivo_callback({\"4840d6\":[\"4840d6\",52.12,4.5,123.5,35000,450,\"7700\",0,\"\","
              "\"\",1700000000,\"\",\"\",\"\",false,-66,\"KLM123\"]});");
}

TEST(FlightList, OnGroundEstimate) {
    struct Row {
        const char* what;
        bool position;
        int altitude;
        int speed;
        bool on_ground;
    };
    // Both limits are inclusive: 2125 with speed 100 still counts as on the ground, while one more
    // of either does not.
    const Row rows[] = {
        {"low and slow with a position", true, 2125, 100, true},
        {"too high", true, 2126, 100, false},
        {"too fast", true, 2125, 101, false},
        {"no position, whatever the altitude", false, 0, 0, false},
    };
    for (const Row& row : rows) {
        AircraftMap table;
        sAircraft& a = golden(table);
        // The position bit has to be set here, since without it the estimate stays false even at
        // altitude 0 and speed 0.
        a.valid = row.position ? bit::mask(bit::position) : 0;
        a.altitude = row.altitude;
        // This comes on top of the 450 pushed by golden(), so the first row is true only if the
        // estimate uses the newer speed.
        a.ground_speed_history.push(row.speed, 0);
        const std::string text = flight_list_text(table, kNow);
        // The on-ground flag is the entry's only boolean, so searching the whole text for it is
        // enough.
        EXPECT_NE(text.find(row.on_ground ? ",true," : ",false,"), std::string::npos) << row.what;
    }
}

// Seconds past 2^31 (2038-01-19T03:14:08Z) list and print as the minute before them.
TEST(FlightList, ListsTheLastMinutePast2038) {
    struct Case {
        std::int64_t now;
        const char* listed_second;
    };
    // 2^31 is 2147483648. In the first case now lies 30 s after it and the listed stamp,
    // 2147483618, 30 s before it; in the second both lie after it. A stamp taken as signed 32-bit
    // would turn negative there and fail the age test or print wrongly.
    const Case cases[] = {
        {2'147'483'678, ",2147483618,"},  // the minute crosses 2^31
        {2'147'484'648, ",2147484588,"},
    };
    for (const auto& c : cases) {
        AircraftMap table;
        golden(table, 0x000060).last_message_time.tv_sec = static_cast<std::uint32_t>(c.now - 60);
        golden(table, 0x000061).last_message_time.tv_sec = static_cast<std::uint32_t>(c.now - 61);
        const std::string text = flight_list_text(table, c.now);
        EXPECT_NE(text.find("\"000060\":"), std::string::npos) << c.now;
        EXPECT_EQ(text.find("\"000061\":"), std::string::npos) << c.now;
        EXPECT_NE(text.find(c.listed_second), std::string::npos) << text;
    }
}

TEST(FlightList, ListsTheLastMinuteOnly) {
    AircraftMap table;
    // The limit is inclusive: a record heard exactly 60 s ago is listed, one heard 61 s ago is
    // not.
    golden(table, 0x000060).last_message_time.tv_sec = kNow - 60;
    golden(table, 0x000061).last_message_time.tv_sec = kNow - 61;
    const std::string text = flight_list_text(table, kNow);
    EXPECT_NE(text.find("\"000060\":"), std::string::npos);
    EXPECT_EQ(text.find("\"000061\":"), std::string::npos);
}

// Radio text is the sender's choice: whatever bytes a callsign holds, the list stays valid JSON
// and gives the text back.
TEST(FlightList, CallsignsAreEscaped) {
    AircraftMap table;
    // The explicit length of 8 keeps the NUL and the D after it, where a plain literal would stop
    // at the NUL.
    golden(table, 0x000001).callsign = std::string("A\"B\\C\x01\0D", 8);
    golden(table, 0x000002).callsign = "X</script>\x7f\xff";
    std::string text = flight_list_text(table, kNow);
    ASSERT_EQ(text.rfind("kivo_callback(", 0), 0u);
    // Cuts off the 14 characters of "kivo_callback(" and the closing ");", which leaves the bare
    // JSON object.
    const std::string json = text.substr(14, text.size() - 14 - 2);
    cjson document;
    ASSERT_EQ(document.parse_cc(json), 1) << json;
    EXPECT_NE(json.find(R"("A\"B\\C\u0001\u0000D")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("X</script>\u007f\u00ff")"), std::string::npos) << json;
    // Read back, each byte comes as the character of its value; the NUL alone is left out.
    const auto callsign = [&document](const char* address) {
        // The callsign is the last element of an entry, hence the index count - 1. An entry
        // without elements gives a marker text, so the comparison fails instead of following a
        // null child.
        const cjsonnode* entry = document[address];
        return entry->child ? std::string(entry->child->index(entry->count - 1)->value.get())
                            : std::string("<missing>");
    };
    // The literal is split because "\x01D" would be read as one longer hex escape.
    EXPECT_EQ(callsign("000001"),
              "A\"B\\C\x01"
              "D");
    EXPECT_EQ(callsign("000002"), "X</script>\x7f\xc3\xbf");
}

TEST(FlightList, StatusKeyHoldsTheCutOff) {
    // The result goes to the process-wide monitor; for kNow the value is 1699999940.
    kivo::decoder::master_gen_json(kNow);
    EXPECT_EQ(Monitor::instance().impl.get("last_json_utc"), std::to_string(kNow - 60));
}

}  // namespace
