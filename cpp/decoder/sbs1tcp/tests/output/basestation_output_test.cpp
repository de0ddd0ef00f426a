// SBS-1 BaseStation lines: which lines a frame's changes produce, their fields, the ids.
// Expected lines are built from the line formats of the BaseStation protocol as this system
// writes them, so a field in the wrong column or a missing comma shows.
#include <sys/socket.h>

#include <array>
#include <cstdarg>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sbs1tcp/output/basestation_output.h>
#include <sbs1tcp/servers/local_servers.h>

#include "support/local_server_support.h"
#include "support/time_zone.h"

namespace {

using kivo::decoder::BaseStationOutput;
using kivo::decoder::sListenParams;
using kivo::libdecode::sAircraft;
namespace bit = kivo::libdecode::aircraft_bit;

constexpr std::int32_t kSeconds = 1700000000;  // 2023-11-14 22:13:20 UTC
// Both date and time pairs hold the frame's own time, the seconds above plus the 678,000
// microseconds set by plane().
constexpr const char* kUtc = "2023/11/14,22:13:20.678,2023/11/14,22:13:20.678";

// The format attribute has the compiler check the arguments against the format, as for printf.
// Text beyond 511 characters would be cut.
[[gnu::format(printf, 1, 2)]] std::string line(const char* format, ...) {
    std::array<char, 512> text{};
    va_list args;
    va_start(args, format);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    return text.data();
}

// The output over a server record with one client at the far end of a socket pair.
class BaseStationLines : public testing::Test {
protected:
    void SetUp() override { connect(); }
    void TearDown() override { kivo::decoder::network_remove_all_clients(&m_server); }

    // One end of the pair becomes a client of the server record and the other is read by lines().
    // A test that has removed the clients can call this again to join a new one.
    void connect() {
        std::array<int, 2> fds{};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()), 0);
        kivo::decoder::network_add_socket(&m_server, fds[0]);
        m_client = net_test::Fd(fds[1]);
    }

    // The lines the client has received once the output has sent what it gathered.
    std::vector<std::string> lines() {
        m_output.flush();
        std::string text;
        char buffer[4096];
        // Reads without waiting, so an empty socket ends the loop. This relies on the flush having
        // already written everything to the socket pair.
        for (ssize_t n; (n = ::recv(m_client.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        std::vector<std::string> out;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find("\r\n", at);
            EXPECT_NE(end, std::string::npos) << "a line without its CR LF";
            // Stopping here matters: npos + 2 wraps round to 1, and the scan would begin again
            // near the start of the text.
            if (end == std::string::npos) {
                break;
            }
            // The line keeps its CR LF, so comparisons cover the ending too.
            out.push_back(text.substr(at, end + 2 - at));
            at = end + 2;
        }
        return out;
    }

    static sAircraft plane(std::uint32_t address) {
        sAircraft a;
        a.address = address;
        a.last_message_time = {kSeconds, 678'000};
        return a;
    }

    // A frame's decode: the changes, then the updated bits folded into the valid ones.
    static void decoded(sAircraft& a, std::uint64_t updated,
                        const std::function<void(sAircraft&)>& change) {
        change(a);
        // The updated bits are replaced by each frame while the valid ones accumulate. After an
        // altitude frame and then a ground frame, updated holds only the ground bit and valid
        // holds both.
        a.updated = updated;
        a.valid |= updated;
    }

    time_zone::TimeZone m_utc{"UTC"};
    // Declared before the output, which is constructed from it.
    sListenParams m_server{"bs", 0};
    net_test::Fd m_client;
    BaseStationOutput m_output{m_server};
};

constexpr std::uint64_t mask(std::initializer_list<unsigned> bits) {
    std::uint64_t m = 0;
    for (const unsigned b : bits) {
        m |= bit::mask(b);
    }
    return m;
}

void set_altitude(sAircraft& a) {
    a.altitude = 35000;
}
// Sets the altitude as well, because the position lines MSG,2 and MSG,3 carry one.
void set_position(sAircraft& a) {
    a.altitude = 35000;
    a.lat = 52.123456;
    a.lon = -4.5;
}
// The squawk's digits are held as hex digits, so 0x7700 printed with %04x reads 7700.
void set_squawk(sAircraft& a) {
    a.squawk_history.push(0x7700, 0);
}

// One frame or removal, and the exact lines it must produce. The bits and the change are given
// separately, so a step can mark a field as updated while leaving its value at the default.
struct Step {
    std::uint64_t updated;
    std::function<void(sAircraft&)> change;
    // The Mode S downlink format, such as 11 for an all-call reply or 17 for an extended squitter,
    // or kRemoval when the aircraft is dropped.
    unsigned char kind;
    std::vector<std::string> expected;
};

struct Scenario {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    std::vector<Step> steps;
};

std::vector<Scenario> scenarios() {
    // A fresh output gives its first aircraft id 1, and the later number column is that id plus
    // 100, hence 101.
    const std::string air = line("AIR,,333,%u,%06X,%u,%s\r\n", 1u, 0x4840D6u, 101u, kUtc);
    const auto msg5 = [](int ground) {
        return line("MSG,5,333,%u,%06X,%u,%s,,%d,,,,,,,0,,0,%d\r\n", 1u, 0x4840D6u, 101u, kUtc,
                    35000, ground);
    };
    const auto msg6 = [](int ground) {
        return line("MSG,6,333,%u,%06X,%u,%s,,%d,,,,,,%04x,0,0,0,%d\r\n", 1u, 0x4840D6u, 101u, kUtc,
                    35000, 0x7700u, ground);
    };
    const std::uint64_t altitude = mask({bit::altitude});
    return {
        {"NewAircraftWithAltitudeOnly", {{altitude, set_altitude, 17, {air, msg5(0)}}}},
        {"AllCallOfAReportedAircraftGivesItsGroundFlag",
         {{altitude, set_altitude, 17, {air, msg5(0)}},
          {mask({bit::on_ground}),
           [](sAircraft& a) { a.on_ground = 1; },
           11,
           {line("MSG,8,333,%u,%06X,%u,%s,,,,,,,,,,,,%d\r\n", 1u, 0x4840D6u, 101u, kUtc, 1)}}}},
        {"AllCallOfANewAircraftIsOnlyAnnounced",
         {{mask({bit::on_ground}), [](sAircraft&) {}, 11, {air}}}},
        {"FirstCallsignIsAnIdThenAChangeIsMsg1",
         {{mask({bit::callsign}),
           [](sAircraft& a) { a.callsign = "KLM123"; },
           17,
           {air, line("ID,,333,%u,%06X,%u,%s,%s\r\n", 1u, 0x4840D6u, 101u, kUtc, "KLM123")}},
          {mask({bit::callsign}),
           [](sAircraft& a) { a.callsign = "KLM124"; },
           17,
           {line("MSG,1,333,%u,%06X,%u,%s,%s,,,,,,,,,,,\r\n", 1u, 0x4840D6u, 101u, kUtc,
                 "KLM124")}}}},
        {"AirbornePositionAndSquawk",
         {{mask({bit::altitude, bit::position, bit::squawk}),
           [](sAircraft& a) {
               // Altitude and position arrive together, so the altitude goes out inside MSG,3 and
               // no MSG,5 is expected.
               set_position(a);
               set_squawk(a);
           },
           17,
           {air,
            line("MSG,3,333,%u,%06X,%u,%s,,%d,,,%.5lf,%.5lf,,,0,0,0,0\r\n", 1u, 0x4840D6u, 101u,
                 kUtc, 35000, 52.123456, -4.5),
            msg6(0)}}}},
        {"SurfacePositionAndSquawk",
         {{mask({bit::altitude, bit::position, bit::squawk, bit::on_ground}),
           [](sAircraft& a) {
               set_position(a);
               set_squawk(a);
               // The ground flag turns the position line from MSG,3 into MSG,2. It ends in -1
               // there but shows as 1 in MSG,6.
               a.on_ground = 1;
           },
           17,
           {air,
            line("MSG,2,333,%u,%06X,%u,%s,,%d,,,%.5lf,%.5lf,,,,,,-1\r\n", 1u, 0x4840D6u, 101u, kUtc,
                 35000, 52.123456, -4.5),
            msg6(1)}}}},
        {"VelocityWithAWholeGroundSpeed",
         {{mask({bit::vertical_rate}),
           [](sAircraft& a) {
               // Only the vertical rate is marked as updated, yet the line also carries speed and
               // track. The whole speed 450 prints as 450.0, and 123.45f, stored just below
               // 123.45, prints as 123.4.
               a.ground_speed_history.push(450, 0);
               a.track = 123.45f;
               a.vertical_rate = -640;
           },
           17,
           {air, line("MSG,4,333,%u,%06X,%u,%s,,,%d.0,%.1f,,,%d,,,,,\r\n", 1u, 0x4840D6u, 101u,
                      kUtc, 450, 123.45f, -640)}}}},
        {"RemovalOfAReportedAircraft",
         {{altitude, set_altitude, 17, {air, msg5(0)}},
          {0,
           [](sAircraft&) {},
           BaseStationOutput::kRemoval,
           {line("STA,,333,%u,%06X,%u,%s,SL\r\n", 1u, 0x4840D6u, 101u, kUtc),
            line("STA,,333,%u,%06X,%u,%s,RM\r\n", 1u, 0x4840D6u, 101u, kUtc)}}}},
        {"ModeSAltitudeReplyOnlyIsJustAnnounced",
         {{mask({bit::altitude_reply}), [](sAircraft&) {}, 4, {air}},
          {mask({bit::altitude_reply}), [](sAircraft&) {}, 4, {}}}},
    };
}

// GoogleTest finds this by the parameter's namespace and prints the name in failures instead of
// the object's bytes.
void PrintTo(const Scenario& s, std::ostream* out) {
    *out << s.name;
}

class Scenarios : public BaseStationLines, public testing::WithParamInterface<Scenario> {};

INSTANTIATE_TEST_SUITE_P(Lines, Scenarios, testing::ValuesIn(scenarios()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Scenarios, GoldenLines) {
    // The same aircraft and output go through all steps, so what earlier steps reported shapes the
    // later lines.
    sAircraft a = plane(0x4840D6);
    int number = 0;
    for (const Step& step : GetParam().steps) {
        decoded(a, step.updated, step.change);
        m_output.send(a, step.kind);
        // Reading drains the socket, so each step is compared with its own lines only. An empty
        // expected list demands that nothing was sent.
        EXPECT_EQ(lines(), step.expected) << "step " << number++;
    }
}

TEST_F(BaseStationLines, IdsInOrderOfFirstReportNeverReused) {
    sAircraft first = plane(0xABCDEF);
    sAircraft second = plane(0x000001);
    const std::uint64_t altitude = mask({bit::altitude});
    for (sAircraft* a : {&first, &second, &first}) {
        decoded(*a, altitude, set_altitude);
        m_output.send(*a, 17);
    }
    std::vector<std::string> got = lines();
    // An AIR and a MSG,5 for each aircraft, then only a MSG,5 when the first is sent again.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], line("AIR,,333,1,ABCDEF,101,%s\r\n", kUtc));
    EXPECT_EQ(got[2], line("AIR,,333,2,000001,102,%s\r\n", kUtc));
    // The 26 characters end within the year, leaving the rest of the time out of the comparison.
    EXPECT_EQ(got[4].substr(0, 26), "MSG,5,333,1,ABCDEF,101,202") << "the first keeps id 1";

    // Purged and heard again: a new record, a new id.
    m_output.send(first, BaseStationOutput::kRemoval);
    sAircraft again = plane(0xABCDEF);
    decoded(again, altitude, set_altitude);
    m_output.send(again, 17);
    got = lines();
    // The removal's SL and RM status lines come first, so the new AIR line is at index 2.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2], line("AIR,,333,3,ABCDEF,103,%s\r\n", kUtc));
}

TEST_F(BaseStationLines, WithoutAClientNothingIsRecordedAsReported) {
    kivo::decoder::network_remove_all_clients(&m_server);
    sAircraft a = plane(0x4840D6);
    decoded(a, mask({bit::altitude, bit::callsign}), [](sAircraft& r) {
        r.altitude = 1000;
        r.callsign = "PH1";
    });
    m_output.send(a, 17);
    // With nobody listening, the aircraft gets no id and none of its fields count as reported, so
    // a later client still receives them.
    EXPECT_EQ(a.basestation_valid, 0u);
    EXPECT_EQ(a.basestation_id, 0u);
    EXPECT_EQ(m_output.next_id(), 1u);

    connect();
    // Only the altitude is updated now. The callsign is still among the valid bits from the first
    // frame and has not been reported, so its ID line must follow AIR.
    decoded(a, mask({bit::altitude}), set_altitude);
    m_output.send(a, 17);
    const auto got = lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], line("AIR,,333,1,4840D6,101,%s\r\n", kUtc));
    EXPECT_EQ(got[1], line("ID,,333,1,4840D6,101,%s,PH1\r\n", kUtc))
        << "the callsign is new to clients";
}

TEST_F(BaseStationLines, DateAndTimeAreLocal) {
    // POSIX offsets count westward, so CET-1 is one hour ahead of UTC and 22:13:20 becomes
    // 23:13:20.
    const time_zone::TimeZone central_europe("CET-1");  // a POSIX rule: needs no time zone files
    sAircraft a = plane(0x4840D6);
    decoded(a, 0, [](sAircraft&) {});
    m_output.send(a, 17);
    EXPECT_EQ(lines(),
              std::vector<std::string>{line("AIR,,333,1,4840D6,101,%s\r\n",
                                            "2023/11/14,23:13:20.678,2023/11/14,23:13:20.678")});
}

// Each line carries its own frame's time, to the millisecond, whether or not the frame before
// was in the same second.
TEST_F(BaseStationLines, EachLineHasItsFramesTime) {
    // Microseconds are cut, not rounded: 5,999 gives .005 and 999,999 gives .999. The rows stay in
    // a second, move on, go back and change the day, which would expose a date or time kept from
    // an earlier frame.
    const struct {
        kivo::libdecode::sTimeval time;
        const char* text;
    } cases[] = {
        {{kSeconds, 678'000}, "2023/11/14,22:13:20.678"},
        {{kSeconds, 5'999}, "2023/11/14,22:13:20.005"},
        {{kSeconds + 1, 999'999}, "2023/11/14,22:13:21.999"},
        {{kSeconds, 0}, "2023/11/14,22:13:20.000"},
        {{kSeconds + 86400, 40'000}, "2023/11/15,22:13:20.040"},
    };
    std::vector<std::string> expected;
    std::uint32_t address = 0x100000;
    for (const auto& c : cases) {
        // A new address each time makes every send produce exactly one AIR line, as no field is
        // marked as updated.
        sAircraft a = plane(++address);
        a.last_message_time = c.time;
        decoded(a, 0, [](sAircraft&) {});
        m_output.send(a, 17);
        // Built after the send, which is what gives the aircraft its id.
        expected.push_back(line("AIR,,333,%u,%06X,%u,%s,%s\r\n", a.basestation_id, address,
                                a.basestation_id + 100, c.text, c.text));
    }
    EXPECT_EQ(lines(), expected);
}

}  // namespace
