// The MLAT server's side of a loopback link as a test plays it, and a station that uses it.

#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <libcommon/cjson.h>
#include <libcommon/stop_signal.h>
#include <positioning/positioning_decoder_base.h>
#include <sbs1tcp/mlat/mlat_client.h>
#include <sbs1tcp/mlat/mlat_thread.h>
#include <sbs1tcp/reader/stamp_clock.h>
#include <sbs1tcp/settings/receiver_globals.h>
#include <test_support/net_test_peers.h>
#include <test_support/option_store.h>
#include <test_support/watchdog.h>

#include "support/clock_test_fakes.h"

namespace mlat_test {

using namespace kivo::decoder;
using namespace std::chrono_literals;
using net_test::Wire;

constexpr auto kSecond = 25ms;  // one second of the client's schedule
constexpr std::uint32_t kSession = 0xC0FFEE01;

using Clock = std::chrono::steady_clock;

// The MLAT server's side of one link, as the test plays it.
class ServerSide {
public:
    virtual ~ServerSide() = default;
    // The next packet of the type from the station, passing over the others.
    std::optional<Wire> next(std::uint8_t type, std::chrono::milliseconds limit = 3s) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            auto w = read(static_cast<int>(left.count()) + 1);
            if (w && w->type == type) {
                return w;
            }
            if (!w && closed()) {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }
    virtual void send(const Wire& w) = 0;
    virtual bool closed() = 0;

    // Reads the station's packets, answering its pings, until `batches` frame batches came
    // or `limit` passed; true when they came.
    bool serve(std::size_t batches, std::chrono::milliseconds limit = 10s) {
        const auto deadline = Clock::now() + limit;
        std::size_t seen = 0;
        while (seen < batches && Clock::now() < deadline) {
            const auto w = read(100);
            if (!w) {
                if (closed()) {
                    return false;
                }
                continue;
            }
            if (w->type == 71) {
                ++seen;
            } else if (w->type == PT_NOOP_STAT) {
                send(Wire{.type = PT_RESULT, .payload = net_test::le32(1)});
            }
        }
        return seen >= batches;
    }

    // Answers the registration: OK, then the flags and the session id.
    std::optional<Wire> register_station(std::uint8_t flags) {
        auto registration = next(67);
        if (registration) {
            send(Wire{.type = PT_RESULT, .payload = net_test::le32(1)});
            send(Wire{.type = 5, .id = flags, .payload = net_test::le32(kSession)});
        }
        return registration;
    }

protected:
    virtual std::optional<Wire> read(int wait_ms) = 0;
};

class TcpSide final : public ServerSide {
public:
    explicit TcpSide(net_test::Fd fd) : m_fd(std::move(fd)) {}
    void send(const Wire& w) override { net_test::write_all(m_fd.get(), w.bytes()); }
    bool closed() override { return m_closed; }
    void close() { m_fd.reset(); }

private:
    std::optional<Wire> read(int wait_ms) override {
        if (!net_test::readable(m_fd.get(), wait_ms)) {
            return std::nullopt;
        }
        auto w = net_test::read_packet(m_fd.get(), 1000);
        m_closed = !w;
        return w;
    }
    net_test::Fd m_fd;
    bool m_closed = false;
};

class UdpSide final : public ServerSide {
public:
    UdpSide() = default;
    std::uint16_t port() const { return net_test::local_port(m_fd.get()); }
    void send(const Wire& w) override { net_test::send_to(m_fd.get(), m_station, w.bytes()); }
    // The same packet from another port of the server's address.
    void send_from_other_port(const Wire& w) {
        net_test::send_to(m_other.get(), m_station, w.bytes());
    }
    bool closed() override { return false; }

private:
    std::optional<Wire> read(int wait_ms) override {
        return net_test::receive_packet(m_fd.get(), &m_station, wait_ms);
    }
    net_test::Fd m_fd = net_test::udp_peer();
    net_test::Fd m_other = net_test::udp_peer();
    sockaddr_storage m_station{};
};

// A GPS receiver with a fix and valid time, whose time reports the test triggers.
class FixedGps final : public kivo::positioning::PositioningDecoderBase {
public:
    FixedGps() {
        std::unique_lock guard(m_lock);
        m_position_valid = true;
        m_latitude = 51.25;
        m_longitude = 7.5;
        m_altitude = 120.9;
    }
    bool is_time_valid() const override { return true; }
    void process_buffer() override {}
    void report(const tm& utc) { notify_time_listeners(utc); }
};

// What a station reads besides its schedule; each left empty keeps the default.
struct StationTime {
    // Program time; empty: the test's seconds from 1,700,000,000.
    std::function<bool(timeval&)> program;
    // The reader's stamp clock; null: none.
    const StampClock* stamps = nullptr;
    // The GPS receiver; null: a station without GPS, a volunteer.
    std::shared_ptr<FixedGps> gps;
};

// A station whose MLAT thread runs against the test's server with the station's own client;
// without GPS and counting the test's seconds on its program clock unless told otherwise.
class Station {
public:
    // send_buffer > 0: the link's send buffer in bytes; `second`: one second of its schedule.
    Station(std::uint16_t port, const char* mode, std::vector<std::string> options = {},
            int send_buffer = 0, std::chrono::milliseconds second = kSecond, StationTime time = {})
        : m_options(with_defaults(std::move(options))), m_clock(second) {
        ResetMlatClientForTest();
        m_without_gps = SetMlatWithoutGpsForTest(time.gps == nullptr);
        const auto start = Clock::now();
        m_clock.program_source = [start, second](timeval& now) {
            now = {static_cast<time_t>(1'700'000'000 + (Clock::now() - start) / second), 0};
            return true;
        };
        if (time.program) {
            m_clock.program_source = std::move(time.program);
        }
        MlatThread::Dependencies dependencies{&m_clock};
        dependencies.send_buffer_bytes = send_buffer;
        dependencies.client = &m_client;
        dependencies.stamp_clock = time.stamps;
        m_thread = std::make_unique<MlatThread>(m_stop, dependencies);
        mlat_mark_receiver_compatibility(eMLATcompatibility::GpsNanoseconds);
        kivo::sbs1tcp::MLATContext context;
        context.positioning_decoder = time.gps;
        m_thread->start(context);
        cjson doc;
        const std::string json =
            std::string(R"({"enabled":"1","server":"127.0.0.1","server-port":")") +
            std::to_string(port) + R"(","mode":")" + mode + R"(","alias":"Tester"})";
        EXPECT_EQ(doc.parse_cc(json), 1);
        m_client.configure(&doc);
    }
    ~Station() {
        within(30s, [&] { m_thread->stop(); });  // a hang's limit, not a loaded machine's
        SetMlatWithoutGpsForTest(m_without_gps);
        ResetMlatClientForTest();
    }
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // What the processing thread would hand frames to.
    MlatClient& client() { return m_client; }

private:
    static std::vector<std::string> with_defaults(std::vector<std::string> options) {
        options.push_back("--hwaddr=02:11:22:33:44:55");
        return options;
    }
    OptionStore m_options;
    kivo::libcommon::StopSignal m_stop;
    TestClock m_clock;
    // Outlives the thread, which writes through its link.
    MlatClient m_client;
    std::unique_ptr<MlatThread> m_thread;
    bool m_without_gps = false;
};

}  // namespace mlat_test
