// kivofeed_test: the daemon as it ships, plus triggers that only the process tests set through
// the environment, so that they reach the restart, a slow stop and library waits blocked at
// the moment of a signal without a clock jump, a slow worker or a network. The shipped binary
// is built without this file.
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <libcommon/cfifo.h>
#include <libcommon/cring.h>
#include <libcommon/csocket.h>
#include <libcommon/dns_resolve.h>
#include <libcommon/stop_signal.h>
#include <sbs1tcp/daemon/daemon.h>
#include <sbs1tcp/daemon/daemon_parts.h>
#include <sbs1tcp/daemon/process_control.h>
#include <sbs1tcp/daemon/startup.h>
#include <sbs1tcp/web/web_server.h>

#include "support/clock_test_fakes.h"

namespace {

using namespace std::chrono_literals;
using kivo::decoder::DaemonParts;

const char* variable(const char* name) {
    return std::getenv(name);
}

// The wrapped parts, with the triggers:
// KIVOFEED_TEST_RESTART_ONCE (any value): once start-up is complete, ask for a restart as a
//   clock jump would; removed first, so the executed program runs normally.
// KIVOFEED_TEST_STOP_PAUSE_MS (milliseconds, at most 5000): a pause at the start of the orderly
//   stop, standing in for a worker that is slow to end.
// KIVOFEED_TEST_SECOND_MS (1 to 1000, read in main): how many milliseconds one second of the
//   clock synchronisation and the main loop lasts, so their schedule passes in moments.
// KIVOFEED_TEST_WAITS ("<port>,<port>"): threads that block, watching the process-wide stop
//   request, in a ring pop, a queue pop, a connect to the full listener on 127.0.0.1 at the
//   first port and a look-up against the silent DNS server on 127.0.0.1 at the second; each
//   prints "[test] <wait> wait started" as it goes into its wait and "[test] <wait> wait
//   ended" when the wait returns, and they are joined in the stop.
// KIVOFEED_TEST_FLIGHTS (a file): its text is handed to the web interface as the flight list
//   once the processing thread would start, so pages can be shown texts no receiver sends.
class TestDaemonParts final : public DaemonParts {
public:
    explicit TestDaemonParts(DaemonParts& parts) : m_parts(parts) {}

    int run_wizard(bool reconfigure, bool uat) override {
        return m_parts.run_wizard(reconfigure, uat);
    }
    int configure_receiver(kivo::sbs1tcp::AppConfig& app, kivo::sbs1tcp::ReadingContext& reading,
                           kivo::sbs1tcp::MLATContext& mlat) override {
        return m_parts.configure_receiver(app, reading, mlat);
    }
    void select_debug_output() override { m_parts.select_debug_output(); }
    void make_feed_objects(std::uint32_t period) override { m_parts.make_feed_objects(period); }
    void make_tarsk_controller(const std::shared_ptr<kivo::decoder::Config>& config) override {
        m_parts.make_tarsk_controller(config);
    }
    void start_processing(const kivo::sbs1tcp::AppConfig& app) override {
        start_blocked_waits();
        m_parts.start_processing(app);
        if (const char* path = variable("KIVOFEED_TEST_FLIGHTS")) {
            std::ifstream in(path);
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            kivo::decoder::g_web_server.push_flights_js(std::move(text));
        }
    }
    void start_reader(const kivo::sbs1tcp::ReadingContext& reading) override {
        m_parts.start_reader(reading);
    }
    void start_local_servers_and_mlat(kivo::sbs1tcp::MLATContext& mlat) override {
        m_parts.start_local_servers_and_mlat(mlat);
    }
    bool synchronise_clock_at_start() override { return m_parts.synchronise_clock_at_start(); }
    void start_feed() override { m_parts.start_feed(); }
    void start_raw_server() override { m_parts.start_raw_server(); }
    void run_main_loop() override {
        if (variable("KIVOFEED_TEST_RESTART_ONCE") != nullptr) {
            ::unsetenv("KIVOFEED_TEST_RESTART_ONCE");
            kivo::decoder::SetRestartForTest(true);
            kivo::decoder::global_terminate();
        }
        m_parts.run_main_loop();
    }

    void stop_multiplexer() override {
        if (const char* text = variable("KIVOFEED_TEST_STOP_PAUSE_MS")) {
            const long ms = std::clamp(std::strtol(text, nullptr, 10), 0L, 5000L);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
        m_parts.stop_multiplexer();
    }
    void stop_reader_and_mlat() override { m_parts.stop_reader_and_mlat(); }
    void stop_processing_and_feed() override {
        for (auto& wait : m_waits) {
            wait.join();
        }
        m_parts.stop_processing_and_feed();
    }
    void stop_basestation_server() override { m_parts.stop_basestation_server(); }
    void stop_web_server() override { m_parts.stop_web_server(); }
    void stop_raw_server() override { m_parts.stop_raw_server(); }
    void close_output_files() override { m_parts.close_output_files(); }

private:
    template <typename Wait>
    void blocked(const char* name, Wait wait) {
        m_waits.emplace_back([name, wait] {
            std::printf("[test] %s wait started\n", name);
            std::fflush(stdout);
            wait(kivo::libcommon::process_stop());
            std::printf("[test] %s wait ended\n", name);
            std::fflush(stdout);
        });
    }

    void start_blocked_waits() {
        const char* ports = variable("KIVOFEED_TEST_WAITS");
        if (ports == nullptr) {
            return;
        }
        const auto listener = static_cast<std::uint16_t>(std::strtoul(ports, nullptr, 10));
        const char* comma = std::strchr(ports, ',');
        const std::string dns = std::string("127.0.0.1:") + (comma != nullptr ? comma + 1 : "53");
        util::set_dns_settings_for_testing({dns, 30000, 2});
        blocked("ring", [this](const kivo::libcommon::StopSignal& stop) {
            int out = 0;
            m_ring.pop(&out, 60, &stop);
        });
        blocked("queue",
                [this](const kivo::libcommon::StopSignal& stop) { m_queue.pop(60, &stop); });
        blocked("connect", [listener](const kivo::libcommon::StopSignal& stop) {
            ::close(csocket::sconnect("127.0.0.1", listener, -1, 60, &stop));
        });
        blocked("look-up", [](const kivo::libcommon::StopSignal& stop) {
            csocket::resolve("never.answered.test", &stop);
        });
    }

    DaemonParts& m_parts;
    cring<int, 4> m_ring{true};
    cfifo m_queue{true, 1};
    std::vector<std::thread> m_waits;
};

}  // namespace

int main(int argc, char** argv) {
    long second_ms = 1000;
    if (const char* text = variable("KIVOFEED_TEST_SECOND_MS")) {
        second_ms = std::clamp(std::strtol(text, nullptr, 10), 1L, 1000L);
    }
    const TestClock clock{std::chrono::milliseconds(second_ms)};
    kivo::decoder::Daemon daemon(nullptr, clock);
    TestDaemonParts test_parts(daemon);
    return kivo::decoder::init_sbs1tcp(argc, argv, test_parts);
}
