// A recorded stream of known traffic served at its recorded pace by a Beast receiver on
// loopback, read by the reader thread into the ring and decoded by the processing thread: every
// aircraft ends up in the table with the values it sent, and in the flight list.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <libcommon/cjson.h>
#include <sbs1tcp/reader/reader_thread.h>
#include <sbs1tcp/settings/receiver_globals.h>

#include <test_support/eventually.h>
#include <test_support/net_test_peers.h>
#include <test_support/scratch_dir.h>
#include "support/beast_stream.h"
#include "support/processing_test_support.h"
#include "support/traffic_fixture.h"

namespace {

using traffic_fixture::data_file;
using traffic_fixture::distance_nm;

using namespace std::chrono_literals;
using namespace processing_test;

// What one aircraft of the recording must end up with: the squawk as its four digits, the position
// as the last one sent.
struct Truth {
    std::string callsign;
    std::string squawk;
    int altitude = 0;
    double lat = 0;
    double lon = 0;
};

// Reads the expected values, keyed by address. The JSON names each aircraft by its address in hex,
// hence base 16. A repeated address would collapse into one map entry, which the caller's check
// for 24 aircraft catches.
std::map<std::uint32_t, Truth> read_truth() {
    cjson document;
    EXPECT_EQ(document.parse_cc(read_file(data_file("traffic_24ac_truth.json"))), 1);
    std::map<std::uint32_t, Truth> truth;
    for (const cjsonnode* a = document["aircraft"]->child.get(); a != nullptr; a = a->next.get()) {
        truth[static_cast<std::uint32_t>(std::stoul(a->name.get(), nullptr, 16))] = {
            a->node_text("callsign"), a->node_text("squawk"), std::atoi(a->node_text("altitude")),
            std::atof(a->node_text("last_lat")), std::atof(a->node_text("last_lon"))};
    }
    return truth;
}

// Serves the frames to one client, each at its 12 MHz timestamp after the first, then holds the
// connection until told to close.
class PacedReceiver {
public:
    explicit PacedReceiver(std::vector<beast_stream::Frame> frames)
        : m_frames(std::move(frames)),
          m_listener(net_test::tcp_listener()),
          m_thread([this] { serve(); }) {}
    // The flag must be set before the join, because serve() holds the connection until it sees it.
    ~PacedReceiver() {
        m_close = true;
        m_thread.join();
    }
    std::uint16_t port() const { return net_test::local_port(m_listener.get()); }
    // Also true when no client connected within 5 s, so it means that serving is over, not that
    // the frames arrived.
    bool done() const { return m_done; }

private:
    // The first six bytes of the body are the timestamp, highest byte first: 00 00 00 00 10 00
    // gives 4096.
    static std::uint64_t ticks(const beast_stream::Frame& frame) {
        std::uint64_t t = 0;
        for (int i = 0; i < 6; ++i) {
            t = t << 8 | frame.body[i];
        }
        return t;
    }

    void serve() {
        const net_test::Fd client = net_test::accept_within(m_listener.get(), 5000);
        if (client.get() < 0) {
            m_done = true;
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        // Needs at least one frame, and no later one stamped before the first: the difference
        // below is unsigned and would wrap into a huge wait.
        const std::uint64_t first = ticks(m_frames.front());
        for (const auto& frame : m_frames) {
            if (m_close) {
                break;
            }
            // Twelve ticks make a microsecond, so a frame 12,000,000 ticks after the first leaves
            // one second after the start. Waiting for a point in time rather than for a gap keeps
            // delays from adding up.
            std::this_thread::sleep_until(start +
                                          std::chrono::microseconds((ticks(frame) - first) / 12));
            net_test::write_all(client.get(),
                                std::vector<std::uint8_t>(frame.raw.begin(), frame.raw.end()));
        }
        m_done = true;
        while (!m_close) {
            std::this_thread::sleep_for(10ms);
        }
    }

    std::vector<beast_stream::Frame> m_frames;
    net_test::Fd m_listener;
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_close{false};
    // Declared last so that it is initialised last: serve() starts at once and uses the frames,
    // the listener and both flags.
    std::thread m_thread;
};

TEST(ProcessingEndToEnd, RecordedTrafficReachesTableAndFlightList) {
    // The aircraft table is global, so records from another test would mix with these.
    clear_table();
    const auto truth = read_truth();
    ASSERT_EQ(truth.size(), 24u);
    // The receiver has to listen before its port can go into the reader's address.
    PacedReceiver receiver(beast_stream::split(read_file(data_file("traffic_24ac.beast"))));
    kivo::decoder::SetReceiverForTest(kivo::decoder::ReceiverType::BeastAvr,
                                      "tcp://127.0.0.1:" + std::to_string(receiver.port()));

    kivo::decoder::MessageRing ring(true);
    Harness h;
    h.dependencies.ring = &ring;
    h.clock.steady_source = nullptr;   // real steady time
    h.clock.program_source = nullptr;  // the program's clock, which the reader stamps with
    // Work timed in the clock's seconds falls due ten times as often; the purge interval of 30,
    // for instance, passes in 3 s.
    h.clock.second_length = 100ms;
    h.local.set_output_type(kivo::decoder::kOutputNone);
    h.start_mlat = false;
    // Only own hardware or the web page turn the flight list on.
    h.generate_json = true;
    std::size_t lists_before_end = 0;

    testing::internal::CaptureStdout();
    kivo::libcommon::StopSignal outer;
    {
        kivo::decoder::MasterProcessor processing(nullptr, h.wired(), h.options);
        processing.start_thread({}, nullptr);
        kivo::decoder::ReaderDependencies reader_seams;
        reader_seams.ring = &ring;
        kivo::decoder::ReaderThread reader(outer, reader_seams);
        reader.start({});
        // The waits' results are not checked here; the assertions after the threads have stopped
        // show whether one ran out.
        test_support::eventually([&] { return receiver.done(); }, 60s);
        std::this_thread::sleep_for(200ms);  // the last bytes through the driver
        // An empty ring only shows that the last frames were taken out, and they may still be
        // being decoded. That is why one more flight list is awaited below.
        test_support::eventually([&] { return ring.count() == 0; }, 60s);
        {
            // The processing thread adds to the lists while this one reads them, so the count
            // needs the mutex.
            const std::lock_guard lock(h.mutex);
            lists_before_end = h.lists.size();
        }
        // A flight list made after the last frame was decoded.
        test_support::eventually(
            [&] {
                const std::lock_guard lock(h.mutex);
                return h.lists.size() > lists_before_end;
            },
            60s);
        // The source stops before its consumer. Below, the lists and the table are read without a
        // lock, which needs both threads to have ended.
        reader.stop();
        processing.stop_thread();
    }
    testing::internal::GetCapturedStdout();
    kivo::decoder::SetReceiverForTest(kivo::decoder::ReceiverType::None);

    ASSERT_TRUE(receiver.done());
    // Checked before the values, since a frame lost in the ring could leave an aircraft with an
    // older one.
    EXPECT_EQ(ring.overwritten(), 0u) << "no ring losses";
    ASSERT_GT(h.lists.size(), lists_before_end);
    const std::string& list = h.lists.back();
    for (const auto& [address, sent] : truth) {
        // The list's keys are six lowercase hex digits with leading zeros, as in "000060".
        const std::string name = fmt::format("{:06x}", address);
        const sAircraft* record = find_record(address);
        ASSERT_NE(record, nullptr) << name;
        EXPECT_EQ(record->callsign, sent.callsign) << name;
        ASSERT_NE(record->squawk_history.newest(), nullptr) << name;
        // The squawk's digits are stored as hex digits, so 0x7700 prints as 7700, and the width of
        // four keeps leading zeros.
        EXPECT_EQ(fmt::format("{:04x}", record->squawk_history.newest()->value), sent.squawk)
            << name;
        EXPECT_EQ(record->altitude, sent.altitude) << name;
        // 0.01 nautical miles is about 18.5 m, which leaves room for the rounding of transmitted
        // positions.
        EXPECT_LT(distance_nm(record->lat, record->lon, sent.lat, sent.lon), 0.01) << name;
        // The address also stands inside the entry as its first element; with the colon and
        // bracket only the key matches.
        const auto entry = list.find("\"" + name + "\":[");
        ASSERT_NE(entry, std::string::npos) << name;
        // The callsign closes an entry, so it is searched together with the bracket, from this
        // aircraft's key onwards.
        EXPECT_NE(list.find("\"" + sent.callsign + "\"]", entry), std::string::npos) << name;
    }
    clear_table();
}

}  // namespace
