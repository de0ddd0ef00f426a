// A recorded stream of known traffic through the local servers: the raw server hands it on
// frame for frame, its BaseStation lines agree with what the aircraft sent, and the
// open-source decoder from Debian, reading the raw server, lists the same aircraft.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <libcommon/cjson.h>
#include <libcommon/util_process.h>
#include <libdecode/bds_guesser.h>
#include <libdecode/mode_s.h>
#include <sbs1tcp/output/basestation_output.h>
#include <sbs1tcp/receiver/beast_base.h>
#include <sbs1tcp/servers/local_servers.h>
#include <sbs1tcp/settings/receiver_globals.h>

#include <test_support/scratch_dir.h>
#include "support/beast_stream.h"
#include "support/local_server_support.h"
#include "support/receiver_test_support.h"
#include "support/time_zone.h"
#include "support/traffic_fixture.h"

namespace {

using traffic_fixture::data_file;
using traffic_fixture::distance_nm;

using namespace local_server_test;
using kivo::decoder::LocalServer;
using kivo::libdecode::sAircraft;

// The receive times count up from this second. read_lines takes no date or time column, so the
// agreement checks do not depend on its value.
constexpr std::int64_t kStartSeconds = 1700000000;

// What an aircraft sent last (the truth file), or what the lines said last about it.
struct Values {
    std::string callsign;
    std::string squawk;
    int altitude = 0;
    double lat = 0;
    double lon = 0;
    // Tells an aircraft without a position line from one reported at 0, 0.
    bool has_position = false;
};

// Keyed by the address as the file spells it. A parse failure is noted with EXPECT because ASSERT
// cannot return from a function that has a result.
std::map<std::string, Values> read_truth() {
    cjson document;
    EXPECT_EQ(document.parse_cc(read_file(data_file("traffic_12ac_truth.json"))), 1);
    std::map<std::string, Values> truth;
    for (const cjsonnode* a = document["aircraft"]->child.get(); a != nullptr; a = a->next.get()) {
        // The initialisers follow the order of the members of Values, so reordering those members
        // would silently swap texts or coordinates.
        truth[a->name.get()] = {a->node_text("callsign"),
                                a->node_text("squawk"),
                                std::atoi(a->node_text("altitude")),
                                std::atof(a->node_text("last_lat")),
                                std::atof(a->node_text("last_lon")),
                                true};
    }
    return truth;
}

// Empty columns are kept, so the column numbers hold: "a,,b" gives "a", "", "b". An empty column
// after the last comma is not: "a,b," gives two fields.
std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, ',');) {
        fields.push_back(field);
    }
    return fields;
}

// Later lines overwrite earlier ones, so each value left at the end is the last one reported for
// that address.
std::map<std::string, Values> read_lines(const std::string& text) {
    std::map<std::string, Values> reported;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(!line.empty() && line.back() == '\r') << line;
        line.pop_back();
        const auto f = fields_of(line);
        // The size check covers the direct indexing up to f[4]. Columns from 10 on are read with
        // at(), which throws on a short line and so fails the test.
        if (f.size() < 10 || f[2] != "333") {
            ADD_FAILURE() << "not a BaseStation line: " << line;
            continue;
        }
        // Any line makes an entry, even an AIR line that sets no value, so the size of the map
        // counts the addresses seen.
        Values& r = reported[f[4]];
        const std::string type = f[0] == "MSG" ? "MSG," + f[1] : f[0];
        if (type == "ID" || type == "MSG,1") {
            r.callsign = f.at(10);
        } else if (type == "MSG,3" || type == "MSG,5" || type == "MSG,6") {
            // stoi throws on an empty text, so a line of these types without an altitude fails the
            // test.
            r.altitude = std::stoi(f.at(11));
        }
        // A separate chain from the one above, because MSG,3 and MSG,6 carry an altitude and a
        // further value, and both must be taken.
        if (type == "MSG,3") {
            r.lat = std::stod(f.at(14));
            r.lon = std::stod(f.at(15));
            r.has_position = true;
        } else if (type == "MSG,6") {
            r.squawk = f.at(17);
        }
    }
    return reported;
}

// The recording read by the Beast driver from a file, as the reader thread reads a receiver.
class RecordedTraffic : public testing::Test {
protected:
    // The frames the driver delivers; with `raw_feed` its raw callback is the raw server's
    // send, as the reader installs it.
    static std::vector<receiver_test::Frame> read_recording(bool raw_feed) {
        kivo::decoder::BeastBase driver("");
        if (raw_feed) {
            // Installed before connect, so that no frame can be read without reaching the raw
            // server.
            driver.set_raw_callback(kivo::decoder::network_send_raw_data);
        }
        EXPECT_EQ(driver.connect(("file://" + data_file("traffic_12ac.beast")).c_str()), 0);
        auto frames = receiver_test::read_all(driver);
        kivo::decoder::network_flush_raw_data();  // as the reader does at the end of a read
        // Guards against a short read, after which later checks would compare too little traffic.
        EXPECT_GT(frames.size(), 2000u);
        return frames;
    }

    // Split by the test's own helper from the file's bytes, so the expectation does not pass
    // through the driver under test.
    const std::vector<beast_stream::Frame> m_recorded =
        beast_stream::split(read_file(data_file("traffic_12ac.beast")));
};

TEST_F(RecordedTraffic, RawServerHandsOnEveryFrameAsReceived) {
    // Port 0 lets the kernel choose a free port. It is set before the server is built from these
    // parameters.
    kivo::decoder::SetRawServerPortForTest(0);
    TestServer server("raw", LocalServer::Kind::socket_server, {},
                      &kivo::decoder::g_raw_server_params);
    // Joined before the recording is read, so the client is there from the first frame.
    const net_test::Fd client = server.join();
    std::string stream;
    for (const auto& frame : m_recorded) {
        stream += frame.raw;
    }
    read_recording(true);
    const std::string got = receive(client.get(), stream.size());
    const auto frames = beast_stream::split(got);
    // Must stop the test on a mismatch, since the loop indexes both lists with one counter.
    // Comparing frame by frame first makes a failure name the frame where the streams part.
    ASSERT_EQ(frames.size(), m_recorded.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].raw, m_recorded[i].raw) << "frame " << i;
    }
    EXPECT_EQ(got, stream) << "nothing between the frames either";
}

// Text input reaches raw clients as AVR lines, one per frame, which they can split again.
TEST(RawServer, AvrInputGoesOutAsAvrLines) {
    const ScratchDir dir;
    // One frame of each length: 28 hex digits are 14 bytes, 14 digits are 7.
    const std::string lines =
        "*8D4840D6202CC371C32CE0576098;\n"
        "*5D4840D6F8740F;\n";
    write_file(dir.file("avr.txt"), lines);
    kivo::decoder::SetRawServerPortForTest(0);
    TestServer server("raw", LocalServer::Kind::socket_server, {},
                      &kivo::decoder::g_raw_server_params);
    const net_test::Fd client = server.join();
    kivo::decoder::BeastBase driver("");
    driver.set_raw_callback(kivo::decoder::network_send_raw_data);
    ASSERT_EQ(driver.connect(("file://" + dir.file("avr.txt")).c_str()), 0);
    EXPECT_EQ(receiver_test::read_all(driver).size(), 2u);
    // Sent frames are gathered until this call; without it the client would have nothing to
    // receive yet.
    kivo::decoder::network_flush_raw_data();
    EXPECT_EQ(receive(client.get(), lines.size()), lines);
}

TEST_F(RecordedTraffic, BaseStationLinesAgreeWithWhatTheAircraftSent) {
    const time_zone::TimeZone utc("UTC");
    kivo::decoder::sListenParams record{"bs", 0};
    // 16 MiB, so that a reader thread that runs late is not dropped for its backlog.
    record.backlog_limit = 16 << 20;
    TestServer server("bs", LocalServer::Kind::socket_server, {}, &record);
    const net_test::Fd client = server.join();
    std::string text;
    // The length of the lines is not known beforehand, so 64 MiB is only a ceiling and the 1000 ms
    // limit ends the read. The thread owns text until it is joined.
    std::thread reader([&] { text = receive(client.get(), 64u << 20, 1000ms); });

    kivo::libdecode::cModeS decoder(kivo::libdecode::BDSGuesserFactory{}.create_bds_guesser());
    decoder.setDecodingConfig(false, false);
    kivo::decoder::BaseStationOutput output(record);
    // One record per address, kept across frames, because decoding and the output both build on
    // what earlier frames left in it.
    std::map<std::uint32_t, sAircraft> table;
    const auto frames = read_recording(false);
    for (const auto& frame : frames) {
        kivo::libdecode::ModeSMessage message = frame.message;
        // The receive time as the reader stamps it, from the receiver's time of day (which
        // may pass midnight within the recording).
        const std::uint32_t since_start =
            (message.seconds_of_day + 86400 - frames.front().message.seconds_of_day) % 86400;
        // With a first frame at second 86390 of the day, one at second 10 gives (10 + 86400 -
        // 86390) % 86400 = 20 and is stamped 1700000020. Nanoseconds become microseconds:
        // 678901234 gives 678901.
        message.receive_time = {static_cast<std::uint32_t>(kStartSeconds + since_start),
                                static_cast<std::int32_t>(message.nanoseconds / 1000)};
        const std::uint32_t address = message.get_addr();
        // Skipped before the table lookup, which would otherwise create a record for address 0.
        if (address == 0) {
            continue;
        }
        sAircraft& a = table[address];
        a.address = address;
        if (decoder.decode(message, a) && a.updated != 0) {
            output.send(a, static_cast<unsigned char>(message.get_df()));
        }
    }
    // Sends the last, partly filled batch. It has to come before the join, while the reader is
    // still receiving.
    output.flush();
    reader.join();

    const auto truth = read_truth();
    const auto reported = read_lines(text);
    // Equal sizes, together with finding each true address below, mean that the lines name no
    // other aircraft.
    ASSERT_EQ(reported.size(), truth.size());
    for (const auto& [hex, t] : truth) {
        // The truth file's addresses are raised to upper case because the lines print theirs with
        // upper-case hex digits.
        std::string upper = hex;
        for (char& c : upper) {
            c = static_cast<char>(std::toupper(c));
        }
        const auto found = reported.find(upper);
        ASSERT_NE(found, reported.end()) << hex;
        const Values& r = found->second;
        EXPECT_EQ(r.callsign, t.callsign) << hex;
        EXPECT_EQ(r.squawk, t.squawk) << hex;
        EXPECT_EQ(r.altitude, t.altitude) << hex;
        ASSERT_TRUE(r.has_position) << hex;
        // 0.01 nautical miles is about 18.5 m, which leaves room for the rounding of encoded
        // positions.
        EXPECT_LT(distance_nm(r.lat, r.lon, t.lat, t.lon), 0.01) << hex;
    }
}

// A child process of the test with its output on a pipe, ended when the object goes.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& arguments)
        : m_pid(util::popen2(program, arguments, &m_output, std::nullopt, true)) {
        EXPECT_GT(m_pid, 0) << program;
    }
    ~Child() {
        // Signalled before it is reaped. After exited() has reaped the child, m_pid is -1 and this
        // is skipped, so a process that was given the same number later is not hit.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            util::pclose2(m_pid);
        }
        if (m_output >= 0) {
            ::close(m_output);
        }
    }
    // A copy would end the same process and close the same descriptor a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Does not wait: WNOHANG makes waitpid return 0 while the child runs. A child that never
    // started counts as exited too.
    bool exited() {
        if (m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
        }
        return m_pid <= 0;
    }

private:
    // Must stay declared before m_pid: popen2 stores the descriptor here while m_pid is
    // initialised, and a later default of -1 would overwrite it.
    int m_output = -1;
    int m_pid;
};

// A loopback port that was free a moment ago.
std::string free_port() {
    const net_test::Fd probe = net_test::tcp_listener();
    return std::to_string(net_test::local_port(probe.get()));
}

std::set<std::string> listed_aircraft(const std::string& json_file) {
    std::set<std::string> listed;
    const std::string text = read_file(json_file);
    const std::string key = "\"hex\":\"";
    // A plain text search: "hex":"4840d6" yields 4840d6, the six characters after the key.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        listed.insert(text.substr(at + key.size(), 6));
    }
    return listed;
}

TEST_F(RecordedTraffic, OpenSourceDecoderReadingTheRawServerListsTheSameAircraft) {
    constexpr const char* kDecoder = "/usr/bin/dump1090-mutability";
    constexpr const char* kRelay = "/usr/bin/socat";
    for (const char* program : {kDecoder, kRelay}) {
        if (::access(program, X_OK) != 0) {
            GTEST_SKIP() << program << " is not installed (tools/install-deps.sh installs it)";
        }
    }
    kivo::decoder::SetRawServerPortForTest(0);
    TestServer server("raw", LocalServer::Kind::socket_server, {},
                      &kivo::decoder::g_raw_server_params);
    // Declared before the decoder, so the decoder is ended before the directory it writes to goes.
    const ScratchDir json;
    // Every port of the decoder away from its defaults, so none meets a real receiver's: the
    // kernel chooses all but the Beast input, which the relay must know. That one may be taken
    // between the choice and the decoder's bind, which ends the decoder: choose again.
    std::string beast_in;
    // Optional, so that a failed attempt can be ended with reset() and a new child started in its
    // place.
    std::optional<Child> decoder;
    for (int attempt = 0; attempt < 5 && !decoder; ++attempt) {
        beast_in = free_port();
        decoder.emplace(kDecoder,
                        std::vector<std::string>{"--net-only", "--quiet", "--net-bind-address",
                                                 "127.0.0.1", "--net-ri-port", "0", "--net-ro-port",
                                                 "0", "--net-sbs-port", "0", "--net-bo-port", "0",
                                                 "--net-bi-port", beast_in, "--write-json",
                                                 json.path().string(), "--write-json-every", "1"});
        const bool listens = eventually(
            [&] {
                // Stops waiting as soon as the decoder has ended. The probing connection is closed
                // again at once.
                return decoder->exited() ||
                       connect_client(static_cast<std::uint16_t>(std::stoi(beast_in))).get() >= 0;
            },
            5000ms);
        // Asked again because a successful connection may have reached another program that took
        // the port, while the decoder itself failed to bind it.
        if (!listens || decoder->exited()) {
            decoder.reset();
        }
    }
    ASSERT_TRUE(decoder) << "the decoder did not start";
    // With -u the bytes flow one way, from the raw server to the Beast input. Each side retries 50
    // times at 0.1 s, about 5 s.
    const Child relay(
        kRelay, {"-u", "TCP:127.0.0.1:" + std::to_string(server.port()) + ",retry=50,interval=0.1",
                 "TCP:127.0.0.1:" + beast_in + ",retry=50,interval=0.1"});
    // The recording is read only once, so the relay has to be connected before the first frame
    // goes out.
    ASSERT_TRUE(eventually([&] { return server.clients() == 1; }, 10000ms)) << "no relay";
    read_recording(true);

    std::set<std::string> expected;
    for (const auto& [hex, t] : read_truth()) {
        expected.insert(hex);
    }
    const std::string file = json.file("aircraft.json");
    // The decoder rewrites its file each second, so the list is polled until it matches the whole
    // set.
    EXPECT_TRUE(eventually([&] { return listed_aircraft(file) == expected; }, 15000ms));
    // Repeats the comparison so that a failure prints both sets, which the polled condition
    // cannot.
    EXPECT_EQ(listed_aircraft(file), expected);
}

}  // namespace
