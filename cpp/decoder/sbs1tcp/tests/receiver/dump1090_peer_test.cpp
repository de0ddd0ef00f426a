// The driver against the decoder program that users run beside a feeder: recorded traffic
// pushed into its Beast input comes back out of its Beast and AVR outputs, which the driver
// reads over tcp:// and avr-tcp://. Every frame read must be one that was sent, unaltered.
#include <sbs1tcp/receiver/beast_base.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libcommon/util_process.h>

#include <test_support/eventually.h>
#include <test_support/net_test_peers.h>
#include "support/receiver_test_support.h"

namespace {

using kivo::decoder::BeastBase;
using namespace receiver_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPeer = "/usr/bin/dump1090-mutability";
// A DF17 squitter with good parity that the recording does not hold: sent until both output
// clients have read it, so the peer has taken them on before the recording goes in.
constexpr const char* kProbe = "8D4840D6202CC371C32CE0576098";

std::uint16_t free_port() {
    auto probe = net_test::tcp_listener();
    return net_test::local_port(probe.get());
}

bool accepts(std::uint16_t port) {
    net_test::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto to = net_test::loopback4(port);
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)) == 0;
}

// The peer on loopback, on ports of its own; stopped with the test.
class Peer {
public:
    Peer() : m_beast_in(free_port()), m_beast_out(free_port()), m_avr_out(free_port()) {
        const std::vector<std::string> args = {"--net-only",
                                               "--quiet",
                                               "--net-verbatim",
                                               "--net-heartbeat",
                                               "0",
                                               "--net-bind-address",
                                               "127.0.0.1",
                                               "--net-ri-port",
                                               "0",
                                               "--net-sbs-port",
                                               "0",
                                               "--net-bi-port",
                                               std::to_string(m_beast_in),
                                               "--net-bo-port",
                                               std::to_string(m_beast_out),
                                               "--net-ro-port",
                                               std::to_string(m_avr_out)};
        m_pid = util::popen2(kPeer, args, &m_output, std::nullopt, true);
    }
    ~Peer() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            util::pclose2(m_pid);
        }
        if (m_output >= 0) {
            ::close(m_output);
        }
    }
    bool ready() const {
        // Each look connects to the three ports: looked at less often.
        return test_support::eventually(
            [&] {
                return m_pid > 0 && accepts(m_beast_in) && accepts(m_beast_out) &&
                       accepts(m_avr_out);
            },
            30s, 20ms);
    }

    std::uint16_t m_beast_in;
    std::uint16_t m_beast_out;
    std::uint16_t m_avr_out;

private:
    int m_pid = -1;
    int m_output = -1;
};

struct Received {
    std::vector<std::string> frames;
    std::vector<Bytes> raw;
};

// Reads until the peer has been quiet for a while, within a bound; probes still on their way
// are left out.
void read_until_quiet(BeastBase& driver, Received& out) {
    driver.set_raw_callback([&out](const void* data, unsigned length) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        out.raw.emplace_back(bytes, bytes + length);
    });
    const auto give_up = Clock::now() + 20s;
    auto last = Clock::now();
    while (Clock::now() < give_up && Clock::now() - last < 1500ms) {
        kivo::libdecode::ModeSMessage message{};
        const int rc = driver.get_message(message);
        if (rc < 0) {
            return;
        }
        if (rc == 0) {
            std::string hex = hex_of(message.frame, message.length());
            if (hex == kProbe) {
                out.raw.pop_back();  // its raw form came just before
            } else {
                out.frames.push_back(std::move(hex));
            }
            last = Clock::now();
        }
    }
}

std::map<std::string, int> count(const std::vector<std::string>& frames) {
    std::map<std::string, int> counts;
    for (const auto& f : frames) {
        ++counts[f];
    }
    return counts;
}

// Checks `got` against `sent` as multisets: nothing that was not sent, and every frame of the
// formats the peer never holds back.
void expect_sent_frames(const std::vector<std::string>& got, const std::vector<std::string>& sent,
                        const char* output) {
    const auto sent_counts = count(sent);
    int unknown = 0;
    for (const auto& [frame, n] : count(got)) {
        const auto it = sent_counts.find(frame);
        if (it == sent_counts.end() || n > it->second) {
            ++unknown;
            ADD_FAILURE() << output << ": " << frame << " was never sent (or not that often)";
        }
    }
    EXPECT_EQ(unknown, 0) << output;
    std::vector<std::string> squitters_sent;
    std::vector<std::string> squitters_got;
    const auto is_squitter = [](const std::string& f) { return f[0] == '8' || f[0] == '5'; };
    std::copy_if(sent.begin(), sent.end(), std::back_inserter(squitters_sent), is_squitter);
    std::copy_if(got.begin(), got.end(), std::back_inserter(squitters_got), is_squitter);
    EXPECT_EQ(count(squitters_got), count(squitters_sent)) << output << ": DF11 and DF17";
    EXPECT_GT(got.size(), sent.size() * 9 / 10) << output;
}

TEST(Dump1090PeerTest, FramesPushedThroughThePeerComeBackUnaltered) {
    if (::access(kPeer, X_OK) != 0) {
        GTEST_SKIP() << kPeer << " is not installed (Debian package dump1090-mutability)";
    }
    const auto sent = listed_frames(KIVO_FIXTURES "/traffic_20ac.txt");
    std::ifstream recording(KIVO_FIXTURES "/traffic_20ac.beast", std::ios::binary);
    const Bytes stream((std::istreambuf_iterator<char>(recording)),
                       std::istreambuf_iterator<char>());
    ASSERT_FALSE(sent.empty());
    ASSERT_FALSE(stream.empty());

    // The raw frames as the recording holds them, read back through a file source.
    Received recorded;
    {
        BeastBase file("");
        ASSERT_EQ(file.connect("file://" KIVO_FIXTURES "/traffic_20ac.beast"), 0);
        read_until_quiet(file, recorded);
    }

    Peer peer;
    ASSERT_TRUE(peer.ready()) << "the peer did not open its ports";
    BeastBase beast("");
    BeastBase avr("");
    beast.setConfigString("g");
    beast.useselect(true, 0, 100000);
    avr.useselect(true, 0, 100000);
    ASSERT_EQ(beast.connect(("tcp://127.0.0.1:" + std::to_string(peer.m_beast_out)).c_str()), 0);
    ASSERT_EQ(avr.connect(("avr-tcp://127.0.0.1:" + std::to_string(peer.m_avr_out)).c_str()), 0);
    ASSERT_EQ(beast.configure(), 0);
    ASSERT_EQ(avr.configure(), 0);

    net_test::Fd input(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto to = net_test::loopback4(peer.m_beast_in);
    ASSERT_EQ(::connect(input.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)),
              0);
    // The peer takes on clients in its own time; frames before that never reach them.
    bool beast_probed = false;
    bool avr_probed = false;
    const std::pair<BeastBase*, bool*> outputs[] = {{&beast, &beast_probed}, {&avr, &avr_probed}};
    const auto probe_deadline = Clock::now() + 30s;
    while (!(beast_probed && avr_probed) && Clock::now() < probe_deadline) {
        net_test::write_all(input.get(), beast_mode_s(1, 0x80, kProbe));
        for (const auto& [driver, probed] : outputs) {
            kivo::libdecode::ModeSMessage message{};
            // Each read waits up to its 100 ms select.
            while (!*probed && driver->get_message(message) == 0) {
                *probed = hex_of(message.frame, message.length()) == kProbe;
            }
        }
    }
    ASSERT_TRUE(beast_probed && avr_probed) << "the peer did not forward to both outputs";

    Received from_beast;
    Received from_avr;
    std::thread beast_reader([&] { read_until_quiet(beast, from_beast); });
    std::thread avr_reader([&] { read_until_quiet(avr, from_avr); });
    // Paced (about 200 KB/s), so the peer never has to drop a slow output client, also on a
    // loaded machine where the sanitised readers fall behind. The input stays open until both
    // have read all.
    constexpr std::size_t kSlice = 1024;
    for (std::size_t at = 0; at < stream.size(); at += kSlice) {
        const auto end =
            stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + kSlice));
        net_test::write_all(input.get(),
                            Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at), end));
        std::this_thread::sleep_for(5ms);
    }
    beast_reader.join();
    avr_reader.join();

    expect_sent_frames(from_beast.frames, sent, "Beast output");
    expect_sent_frames(from_avr.frames, sent, "AVR output");
    // Beast frames keep their 12 MHz counter and signal level, byte for byte.
    std::map<Bytes, int> recorded_raw;
    for (const auto& raw : recorded.raw) {
        ++recorded_raw[raw];
    }
    for (const auto& raw : from_beast.raw) {
        EXPECT_GT(recorded_raw[raw]--, 0) << "a Beast frame that was not in the recording";
    }
    EXPECT_EQ(beast.get_number_of_resyncs(), 0u);
    EXPECT_EQ(avr.get_number_of_wrong_length_frames(), 0u);
}

}  // namespace
