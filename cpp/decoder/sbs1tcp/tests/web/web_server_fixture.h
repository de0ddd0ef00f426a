// The web server on a loopback port over a configuration file of its own, and one GET to it.

#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>
#include <libcommon/monitor.h>
#include <libcommon/stop_signal.h>
#include <sbs1tcp/daemon/process_control.h>
#include <sbs1tcp/settings/config_file.h>
#include <sbs1tcp/settings/receiver_globals.h>
#include <sbs1tcp/web/web_server.h>
#include <test_support/eventually.h>
#include <test_support/loopback_http_wire.h>
#include <test_support/option_store.h>
#include <test_support/scratch_dir.h>

#include "support/fake_command_runner.h"

namespace web_test {

using kivo::decoder::WebServer;
using kivo::decoder::WebServerDependencies;
using kivo::decoder::WebServerOptions;

struct Reply {
    std::string status_line;
    std::string headers;
    std::string body;
};

// How long a GET waits for its answer: every GET here expects one, so the bound only ends a
// failure, and must leave room for the first request that reads large resolver files on a loaded
// machine under the sanitizers.
inline constexpr std::chrono::seconds kReplyDeadline{60};

// One GET on its own connection to 127.0.0.1; `extra` are header lines ending in CR LF.
inline Reply get(std::uint16_t port, const std::string& target, const std::string& extra = "",
                 const std::string& host = "") {
    const int fd = http_test::connect_loopback(port);
    if (fd < 0) {
        return {};
    }
    http_test::send_text(fd, "GET " + target + " HTTP/1.1\r\nHost: " +
                                 (host.empty() ? "localhost:" + std::to_string(port) : host) +
                                 "\r\n" + extra + "\r\n");
    const std::string received = http_test::read_until_closed(fd, kReplyDeadline);
    ::close(fd);
    Reply reply;
    const auto line_end = received.find("\r\n");
    const auto head_end = received.find("\r\n\r\n");
    if (line_end == std::string::npos || head_end == std::string::npos) {
        return reply;
    }
    reply.status_line = received.substr(0, line_end);
    reply.headers = received.substr(line_end + 2, head_end - line_end);
    reply.body = received.substr(head_end + 4);
    return reply;
}

inline const std::string kSameOrigin = "X-Requested-With: XMLHttpRequest\r\n";

// A web interface on a kernel-chosen loopback port over a configuration file of its own.
class WebServerTest : public ::testing::Test {
protected:
    void start(std::vector<std::string> arguments = {}) {
        // The option store of a server started before must be gone before the next is made: its
        // end would clear the new one's options.
        m_server.reset();
        m_options.reset();
        write_file(config(),
                   "receiver=\"dvbt\"\nkivokey=\"ABCDEFGHIJKLMNOP\"\n"
                   "path=\"/usr/lib/kivo/dump1090\"\n# kept\n");
        arguments.push_back("--config-file=" + config());
        arguments.push_back("--http-listen-port=0");
        m_options = std::make_unique<OptionStore>(
            arguments, std::unordered_map<std::string, std::string>{
                           {"receiver", "dvbt"}, {"kivokey", "ABCDEFGHIJKLMNOP"}});
        WebServerDependencies dependencies;
        dependencies.commands = &m_commands;
        dependencies.terminate = [this] {
            ++m_terminations;
            if (m_terminate) {
                m_terminate();
            }
        };
        dependencies.ipv6_available = [] { return false; };
        dependencies.host_name = [] { return std::string("receiver"); };
        dependencies.stop = &m_stop;
        WebServerOptions web_options;
        web_options.wifi_config_path = m_dir.file("wpa_supplicant.conf");
        web_options.diagnostics_archive = m_dir.file("diagnostics.tgz");
        web_options.resolv_conf_path = m_dir.file("resolv.conf");
        web_options.hosts_path = m_dir.file("hosts");
        if (m_prepare) {
            m_prepare(dependencies, web_options);
        }
        m_server = std::make_unique<WebServer>(std::move(dependencies), std::move(web_options));
        m_server->configure();
        ASSERT_TRUE(
            test_support::eventually([this] { return m_server->port() != 0; }, kReplyDeadline))
            << "the interface listens";
    }
    void TearDown() override {
        if (m_server) {
            m_server->stop();
        }
        kivo::decoder::SetConfigNeverWritableForTest(false);
        kivo::decoder::SetRestartForTest(false);
        kivo::decoder::SetGenerateJsonForTest(false);
        Monitor::instance().impl.set("wifi_allowed", "0");
    }
    std::string config() const { return m_dir.file("kivofeed.ini"); }
    std::uint16_t port() const { return m_server->port(); }

    ScratchDir m_dir;
    FakeCommandRunner m_commands;
    std::atomic<int> m_terminations{0};
    // What the terminate does besides being counted.
    std::function<void()> m_terminate;
    kivo::libcommon::StopSignal m_stop;
    // What a test changes of the server's dependencies and options before it is made.
    std::function<void(WebServerDependencies&, WebServerOptions&)> m_prepare;
    std::unique_ptr<OptionStore> m_options;
    std::unique_ptr<WebServer> m_server;
};

}  // namespace web_test
