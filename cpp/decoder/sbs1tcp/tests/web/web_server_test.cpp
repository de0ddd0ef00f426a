// The web server over loopback: routes, foreign requests refused, settings saved, the key kept.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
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
#include <test_support/resident_memory.h>
#include <test_support/scratch_dir.h>
#include <test_support/working_directory.h>

#include "support/config_access_as_root.h"
#include "support/fake_command_runner.h"
#include "web/web_server_fixture.h"

namespace {

using kivo::decoder::CommandResult;
using kivo::decoder::WebServer;
using kivo::decoder::WebServerDependencies;
using kivo::decoder::WebServerOptions;
using test_support::resident_bytes;

using web_test::get;
using web_test::kSameOrigin;
using web_test::Reply;
using web_test::WebServerTest;

TEST_F(WebServerTest, RoutesMatchExactlyAndPagesRefuseFrames) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(kivo::decoder::g_generate_json.load());
    struct Case {
        const char* target;
        const char* status;
        const char* content_type;  // null: not looked at
        const char* body_part;
    };
    const Case cases[] = {
        {"/index.html?x=1", "HTTP/1.1 200 OK", "text/html", "KIVO Feeder Status"},
        {"/", "HTTP/1.1 200 OK", "text/html", "KIVO Feeder Status"},
        // Not a route: the server's own answer, as it serves no files here.
        {"/Index.html", "HTTP/1.1 403 Forbidden", nullptr, ""},
        {"/tracked.html", "HTTP/1.1 200 OK", "text/html", "Tracked Aircraft List"},
        {"/jquery.js", "HTTP/1.1 200 OK", "text/javascript", "jQuery v3.7"},
        {"/logo.png", "HTTP/1.1 200 OK", "image/png", "\x89PNG"},
        {"/kivo.css", "HTTP/1.1 200 OK", "text/css", "Verdana"},
        {"/settings.html", "HTTP/1.1 200 OK", "text/html", "save.bin"},
        {"/wifi.html", "HTTP/1.1 403 Forbidden", nullptr, ""},
        {"/flights.json", "HTTP/1.1 200 OK", "application/json", "{}"},
        {"/json2", "HTTP/1.1 200 OK", nullptr, "/json2"},
    };
    for (const auto& c : cases) {
        const Reply reply = get(port(), c.target);
        EXPECT_EQ(reply.status_line, c.status) << c.target;
        if (c.content_type != nullptr) {
            EXPECT_NE(reply.headers.find(std::string("Content-Type: ") + c.content_type),
                      std::string::npos)
                << c.target << reply.headers;
        }
        EXPECT_NE(reply.body.find(c.body_part), std::string::npos) << c.target;
        if (std::string(c.target).ends_with(".html")) {
            if (reply.status_line.ends_with("200 OK")) {
                EXPECT_NE(reply.headers.find("X-Frame-Options: DENY"), std::string::npos);
                EXPECT_NE(reply.headers.find("frame-ancestors 'none'"), std::string::npos);
            }
        }
    }
}

TEST_F(WebServerTest, ForeignHostAndCrossSiteRequestsChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string before = read_file(config());
    // A name rebound to this address by another site's DNS.
    EXPECT_EQ(get(port(), "/config.json", "", "attacker.example").status_line,
              "HTTP/1.1 403 Forbidden");
    const std::string other_page = "Referer: http://127.0.0.2:" + std::to_string(port()) + "/\r\n";
    for (const char* target : {"/restart.bin", "/shutdown.bin", "/save.bin?receiver=avr",
                               "/wifi.bin?ap_name=x&passwd=y", "/diagnostics_dump.tgz"}) {
        EXPECT_EQ(get(port(), target).status_line, "HTTP/1.1 403 Forbidden") << target;
        EXPECT_EQ(get(port(), target, other_page).status_line, "HTTP/1.1 403 Forbidden") << target;
    }
    EXPECT_EQ(m_terminations.load(), 0);
    EXPECT_FALSE(kivo::decoder::g_restart.load());
    EXPECT_EQ(read_file(config()), before);
    EXPECT_TRUE(m_commands.commands().empty());
}

// An absolute target names the host the request was sent to, whatever its Host field says: the
// rebinding and same-origin checks read that host.
TEST_F(WebServerTest, AnAbsoluteTargetsHostIsTheOneChecked) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string localhost = "localhost:" + std::to_string(port());
    const std::string loopback = "127.0.0.1:" + std::to_string(port());
    const std::string own_page = "Referer: http://" + localhost + "/settings.html\r\n";
    struct Case {
        std::string target;
        std::string host_field;
        std::string extra;
        const char* status;
    };
    const Case cases[] = {
        // A name rebound to this address, in the target only.
        {"http://attacker.example/monitor.json", localhost, "", "HTTP/1.1 403 Forbidden"},
        {"http://" + localhost + "/monitor.json", "attacker.example", "", "HTTP/1.1 200 OK"},
        // An empty port in the target is no port.
        {"http://localhost:/monitor.json", "attacker.example", "", "HTTP/1.1 200 OK"},
        {"http://attacker.example:/monitor.json", localhost, "", "HTTP/1.1 403 Forbidden"},
        // A page of localhost sends to the host that the target names otherwise.
        {"http://" + loopback + "/save.bin?receiver=x", localhost, own_page,
         "HTTP/1.1 403 Forbidden"},
        // Same origin by the target's host: the form itself is refused, and nothing saved.
        {"http://" + localhost + "/save.bin?receiver=x", loopback, own_page,
         "HTTP/1.1 400 Bad Request"},
    };
    const std::string before = read_file(config());
    for (const Case& c : cases) {
        EXPECT_EQ(get(port(), c.target, c.extra, c.host_field).status_line, c.status) << c.target;
    }
    EXPECT_EQ(read_file(config()), before);
}

TEST_F(WebServerTest, NamesOwnersTypeAreServed) {
    ASSERT_NO_FATAL_FAILURE(start());
    write_file(m_dir.file("resolv.conf"), "nameserver 192.168.1.1\nsearch lan\n");
    write_file(m_dir.file("hosts"), "127.0.1.1 receiver.example.org receiver\n");
    struct Case {
        const char* host;
        const char* status;
    };
    const Case cases[] = {
        {"receiver.local:8754", "HTTP/1.1 200 OK"},
        {"Receiver.LAN:8754", "HTTP/1.1 200 OK"},
        {"receiver.example.org", "HTTP/1.1 200 OK"},
        {"receiver.attacker.example", "HTTP/1.1 403 Forbidden"},
        {"localhost:", "HTTP/1.1 200 OK"},  // an empty port is no port
        {"[::1]:", "HTTP/1.1 200 OK"},
        {"receiver.lan:", "HTTP/1.1 200 OK"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get(port(), "/monitor.json", "", c.host).status_line, c.status) << c.host;
    }
    // A new lease's domain counts at once, the old one no longer.
    write_file(m_dir.file("resolv.conf"), "domain home.arpa\n");
    EXPECT_EQ(get(port(), "/monitor.json", "", "receiver.home.arpa").status_line,
              "HTTP/1.1 200 OK");
    EXPECT_EQ(get(port(), "/monitor.json", "", "receiver.lan").status_line,
              "HTTP/1.1 403 Forbidden");
}

// Lines from `line(i)` until the file holds `bytes`, streamed to disk, then `last`.
void write_padded(const std::string& path, const std::string& first, std::size_t bytes,
                  const std::function<std::string(int)>& line, const std::string& last) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << first;
    for (int i = 0; static_cast<std::size_t>(out.tellp()) < bytes; ++i) {
        out << line(i);
    }
    out << last;
}

// A hosts file that is a block list of 30 MB and a resolv.conf of 4 MB cost one read, not one
// per request: a foreign Host is refused at no less than half the rate at which localhost is
// answered the same path, and memory does not grow by what the files hold.
TEST_F(WebServerTest, LargeResolverFilesAreReadOnce) {
    constexpr std::size_t kMiB = 1024 * 1024;
    write_padded(
        m_dir.file("hosts"), "127.0.0.1 localhost\n", 30 * kMiB,
        [](int i) { return "0.0.0.0 ad" + std::to_string(i) + ".blocklist.example\n"; },
        "127.0.1.1 receiver.example.org receiver\n");
    std::string last_search = "search lan";
    for (int i = 0; i < 100; ++i) {
        last_search += " e" + std::to_string(i) + ".example";
    }
    write_padded(
        m_dir.file("resolv.conf"), "nameserver 192.168.1.1\n", 4 * kMiB,
        [](int i) {
            std::string line = "search";
            for (int j = 0; j < 10; ++j) {
                line += " d" + std::to_string(i * 10 + j) + ".example";
            }
            return line + "\n";
        },
        last_search + "\n");
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string path = "/flights.json";
    // Memory is compared with a server that has answered already, before any file is read.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(get(port(), path).status_line, "HTTP/1.1 200 OK");
    }
    const std::size_t before = resident_bytes();
    // The names the files give still count: "lan" and the next 63 domains of the last search
    // line, no more, and none of the lines it overrides.
    struct Case {
        const char* host;
        const char* status;
    };
    const Case cases[] = {
        {"receiver.example.org", "HTTP/1.1 200 OK"},
        {"receiver.lan", "HTTP/1.1 200 OK"},
        {"receiver.e62.example", "HTTP/1.1 200 OK"},
        {"receiver.e63.example", "HTTP/1.1 403 Forbidden"},
        {"receiver.d0.example", "HTTP/1.1 403 Forbidden"},
        {"attacker.example", "HTTP/1.1 403 Forbidden"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get(port(), path, "", c.host).status_line, c.status) << c.host;
    }

    // One of each in turn, so a change of the machine's load falls on both alike; medians, so the
    // few requests a busy machine preempts for tens of milliseconds do not decide.
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::duration> own;
    std::vector<Clock::duration> foreign;
    for (int i = 0; i < 101; ++i) {
        const auto start = Clock::now();
        EXPECT_EQ(get(port(), path).status_line, "HTTP/1.1 200 OK");
        const auto own_done = Clock::now();
        EXPECT_EQ(get(port(), path, "", "attacker.example").status_line, "HTTP/1.1 403 Forbidden");
        foreign.push_back(Clock::now() - own_done);
        own.push_back(own_done - start);
    }
    const auto median = [](std::vector<Clock::duration>& times) {
        std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
        return times[times.size() / 2];
    };
    const auto own_median = median(own);
    const auto foreign_median = median(foreign);
    EXPECT_LE(foreign_median, 2 * own_median)
        << "median foreign " << std::chrono::nanoseconds(foreign_median).count() / 1000
        << " us, localhost " << std::chrono::nanoseconds(own_median).count() / 1000 << " us";
    const std::size_t after = resident_bytes();
    EXPECT_LE(after, before + 4 * kMiB) << "before " << before << ", after " << after;
}

TEST_F(WebServerTest, RestartAndShutdownAnswerThenStop) {
    ASSERT_NO_FATAL_FAILURE(start());
    Monitor::instance().impl.set("shutdown", "no");
    // Showing the pages does nothing: only their button acts.
    EXPECT_EQ(get(port(), "/restart.html").status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(Monitor::instance().impl.get("shutdown"), "no");

    Reply reply = get(port(), "/shutdown.bin?time=1", kSameOrigin);
    EXPECT_EQ(reply.body, "OK");
    EXPECT_EQ(m_terminations.load(), 1);
    EXPECT_FALSE(kivo::decoder::g_restart.load());
    EXPECT_EQ(Monitor::instance().impl.get("shutdown"), "yes");

    reply = get(port(), "/restart.bin", kSameOrigin);
    EXPECT_EQ(reply.body, "OK");
    EXPECT_EQ(m_terminations.load(), 2);
    EXPECT_TRUE(kivo::decoder::g_restart.load());
}

// The stop that restart and shutdown request ends the server itself, as the process's stop does:
// it begins only once the whole "OK" has gone out.
TEST_F(WebServerTest, RestartAndShutdownDeliverTheirAnswerBeforeTheStop) {
    m_terminate = [this] { m_stop.request(); };
    for (const char* target : {"/restart.bin", "/shutdown.bin"}) {
        int delivered = 0;
        for (int round = 0; round < 20; ++round) {
            ASSERT_NO_FATAL_FAILURE(start());
            const int before = m_terminations.load();
            delivered += get(port(), target, kSameOrigin).body == "OK" ? 1 : 0;
            EXPECT_TRUE(test_support::eventually([&] { return m_terminations.load() > before; },
                                                 std::chrono::seconds(10)))
                << target << " round " << round;
            m_server->stop();
            m_stop.reset();
        }
        EXPECT_EQ(delivered, 20) << target;
    }
}

TEST_F(WebServerTest, SaveKeepsWhatTheFormLeavesOut) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string own_page =
        "Referer: http://localhost:" + std::to_string(port()) + "/settings.html\r\n";
    Reply reply = get(port(),
                      "/save.bin?kivokey=AB**************&receiver=beast-tcp&mlat=yes"
                      "&path=%2Fusr%2Flib%2Fkivo%2Fdump1090&procargs=",
                      own_page);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 302 Found");
    EXPECT_NE(reply.headers.find("Location: /restart.html?settings=1"), std::string::npos);
    const std::string saved = read_file(config());
    EXPECT_NE(saved.find("receiver=\"beast-tcp\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("kivokey=\"ABCDEFGHIJKLMNOP\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("mlat=\"yes\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("mlat-without-gps=\"yes\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("path=\"/usr/lib/kivo/dump1090\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("# kept"), std::string::npos);

    // Refused forms answer 400 and leave the file as it is.
    for (const char* target : {
             "/save.bin?host=a%0Akivokey=x",        // a line feed would add a line
             "/save.bin?path=%2Fusr%2Fbin%2Fwget",  // a program other than the file's
             "/save.bin?receiver=x",                // a receiver the form does not offer
             "/save.bin?host=127.0.0.1:31806%00%0Akivokey=EVIL",  // a NUL would cut the value
             "/save.bin?kivokey=ZYXWVUTSRQPONMLK%00x",  // cut, a key that would replace it
             "/save.bin?kivokey%00x=EVIL",              // a NUL in a variable's name
             "/config.json?a=%00",  // refused before any route: no route takes a NUL
         }) {
        EXPECT_EQ(get(port(), target, own_page).status_line, "HTTP/1.1 400 Bad Request") << target;
        EXPECT_EQ(read_file(config()), saved) << target;
    }

    kivo::decoder::SetConfigNeverWritableForTest(true);
    EXPECT_EQ(get(port(), "/save.bin?receiver=avr", own_page).body, "Config file is not writable!");
    EXPECT_EQ(read_file(config()), saved);
}

// Only the form's keys are written; what it does not send stays as the owner wrote it.
TEST_F(WebServerTest, SaveWritesOnlyWhatTheFormSends) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string before =
        "receiver=dvbt ; by hand\nkivokey=ABCDEFGHIJKLMNOP\npath=/usr/lib/kivo/dump1090\n"
        "gt=45\nautostart=yes\nnet-host=edited.example\n";
    write_file(config(), before);
    EXPECT_EQ(get(port(), "/save.bin?bs=yes", kSameOrigin).status_line, "HTTP/1.1 302 Found");
    EXPECT_EQ(read_file(config()), before + "bs=\"yes\"\n");
}

// Writability is judged at each request, as the owner may change the file's mode while the
// daemon runs. A file without write bits stays as it is, also for root, whom the permission check
// lets by; the own-hardware family's file is never saved, whatever its mode.
TEST_F(WebServerTest, WritabilityIsJudgedAtEachRequest) {
    ASSERT_NO_FATAL_FAILURE(start());
    const ConfigAccessAsRoot as_root;
    struct Case {
        mode_t mode_at_start;  // when start-up checks the file
        mode_t mode_after;     // when the page asks and the form saves
        bool never_writable;   // the hardware family's rule
        bool writable;
        const char* why;
    };
    const Case cases[] = {
        {0600, 0444, false, false, "made read-only after the start"},
        {0444, 0600, false, true, "made writable after the start: saved without a restart"},
        {0444, 0444, false, false, "read-only at the start and after"},
        {0600, 0600, false, true, "the control: writable throughout"},
        {0600, 0600, true, false, "the own-hardware family, whatever the mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_EQ(::chmod(config().c_str(), 0600), 0);
        write_file(config(), "receiver=\"beast\"\n# by hand\n");
        const std::string before = read_file(config());
        ASSERT_EQ(::chmod(config().c_str(), c.mode_at_start), 0);
        kivo::decoder::SetConfigNeverWritableForTest(c.never_writable);
        EXPECT_TRUE(kivo::decoder::kivo_check_config(true, false, false));  // as start-up does
        ASSERT_EQ(::chmod(config().c_str(), c.mode_after), 0);

        EXPECT_NE(get(port(), "/config.json", kSameOrigin)
                      .body.find(c.writable ? "\"writable\":1" : "\"writable\":0"),
                  std::string::npos);
        const Reply save = get(port(), "/save.bin?receiver=avr", kSameOrigin);
        if (c.writable) {
            EXPECT_EQ(save.status_line, "HTTP/1.1 302 Found");
            EXPECT_EQ(read_file(config()), "receiver=\"avr\"\n# by hand\n");
        } else {
            EXPECT_EQ(save.body, "Config file is not writable!");
            EXPECT_EQ(read_file(config()), before) << "the file is unchanged";
        }
    }
}

std::string query_value(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

TEST_F(WebServerTest, EverySavedKeyTakesItsOwnValuesOnly) {
    ASSERT_NO_FATAL_FAILURE(start());
    write_file(config(),
               "receiver=\"dvbt\"\nkivokey=\"ABCDEFGHIJKLMNOP\"\n"
               "path=\"/usr/lib/kivo/dump1090\"\nprocargs=\"--gain 40\"\n");
    struct Case {
        const char* key;
        const char* good;
        std::vector<const char*> bad;
    };
    const Case cases[] = {
        {"receiver", "beast-tcp", {"nonsense", "beast_tcp"}},
        {"kivokey", "ZYXWVUTSRQPONM12", {"short", "ZYXWVUTSRQPONM1!"}},
        {"host", "192.168.10.1:10000", {"192.168.10.1:70000", "a_b", "::1"}},
        {"path", "/usr/lib/kivo/dump1090", {"/usr/bin/wget"}},  // only the file changes it
        {"bs", "yes", {"maybe"}},
        {"raw", "no", {"1"}},
        {"baudrate", "921600", {"9600", "fast"}},
        {"procargs", "--gain 40", {"--net"}},  // only the file changes it
        {"autostart", "yes", {"true"}},
        {"gt", "45", {"29", "600s", "-45"}},  // seconds, 30 or more
        {"mpx", "no", {"off"}},
        {"mlat", "yes", {"maybe"}},
        {"mlat-without-gps", "yes", {"maybe"}},
        {"uat-port", "30978", {"0", "65536"}},
    };
    for (const char* key : kivo::decoder::kivo_get_options_saved()) {
        EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases),
                                [&](const Case& c) { return std::string(c.key) == key; }))
            << key << " has no case";
    }
    for (const auto& c : cases) {
        const std::string target = std::string("/save.bin?") + c.key + "=";
        EXPECT_EQ(get(port(), target + query_value(c.good), kSameOrigin).status_line,
                  "HTTP/1.1 302 Found")
            << c.key << "=" << c.good;
        const std::string saved = read_file(config());
        EXPECT_NE(saved.find(std::string(c.key) + "=\"" + c.good + "\"\n"), std::string::npos)
            << c.key << "=" << c.good << "\n"
            << saved;
        for (const char* bad : c.bad) {
            EXPECT_EQ(get(port(), target + query_value(bad), kSameOrigin).status_line,
                      "HTTP/1.1 400 Bad Request")
                << c.key << "=" << bad;
            EXPECT_EQ(read_file(config()), saved) << c.key << "=" << bad;
        }
    }
}

TEST_F(WebServerTest, SettingsDocumentNeverHoldsTheKey) {
    ASSERT_NO_FATAL_FAILURE(start());
    Monitor::instance().impl.set("kivokey", "AB**************");
    const Reply reply = get(port(), "/config.json?time=5");
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.body.rfind("{\"version\":1, \"os\":\"Linux\", \"live\" : {\"version\":1", 0),
              0u);
    EXPECT_EQ(reply.body.find("ABCDEFGHIJKLMNOP"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("\"writable\":1"), std::string::npos);
}

TEST_F(WebServerTest, SettingsPageOnlyWithoutOverridingOptions) {
    ASSERT_NO_FATAL_FAILURE(start({"--receiver=beast"}));
    EXPECT_NE(get(port(), "/settings.html").body.find("Settings page is not available"),
              std::string::npos);
}

// Files come only from an absolute httpd-home naming a directory other than "/". A service runs
// in "/": a relative value, or one that resolves to "/", served every file of the system
// (/etc/passwd, the configuration file with the key), and a missing directory left every page to
// a 404. All of these serve the built-in pages, and so does an empty value, without a complaint.
TEST_F(WebServerTest, DocumentRootOnlyFromAnAbsoluteDirectoryOtherThanRoot) {
    std::filesystem::create_directories(m_dir.path() / "www");
    write_file(m_dir.file("www/index.html"), "<p>own pages</p>");
    std::filesystem::create_directory_symlink("/", m_dir.path() / "to_root");
    const WorkingDirectory in_root("/");
    const char* const built_in = "KIVO Feeder Status";
    struct Case {
        std::string home;
        std::string shown;  // as the error line shows it; empty: no error line
        const char* index_part;
    };
    const Case cases[] = {
        {"", "", built_in},
        {".", ".", built_in},      // the working directory, "/"
        {"etc", "etc", built_in},  // relative, below the working directory
        {"/", "/", built_in},
        {"/./", "/./", built_in},
        {"/etc/..", "/etc/..", built_in},
        {m_dir.file("to_root"), m_dir.file("to_root"), built_in},  // a symbolic link to "/"
        {m_dir.file("missing"), m_dir.file("missing"), built_in},
        {config(), config(), built_in},                               // a file, not a directory
        {m_dir.file("x\x1b[2J"), m_dir.file("x\\x1B[2J"), built_in},  // shown escaped
        {m_dir.file("www"), "", "<p>own pages</p>"},
    };
    for (const auto& c : cases) {
        m_server.reset();
        m_options.reset();
        testing::internal::CaptureStderr();
        start({"--httpd-home=" + c.home});
        const std::string log = testing::internal::GetCapturedStderr();
        const std::string line = "[httpd][e]Document root " + c.shown +
                                 " is not an absolute path of a directory other than /, serving "
                                 "the built-in pages\n";
        EXPECT_EQ(log.find(line) != std::string::npos, !c.shown.empty()) << c.home << ": " << log;
        const Reply index = get(port(), "/");
        EXPECT_EQ(index.status_line, "HTTP/1.1 200 OK") << c.home;
        EXPECT_NE(index.body.find(c.index_part), std::string::npos) << c.home;
        for (const std::string& target :
             {std::string("/etc/passwd"), std::string("/passwd"), config()}) {
            const Reply reply = get(port(), target);
            EXPECT_NE(reply.status_line, "HTTP/1.1 200 OK") << c.home << " " << target;
            EXPECT_EQ(reply.body.find("root:"), std::string::npos) << c.home;
            EXPECT_EQ(reply.body.find("ABCDEFGHIJKLMNOP"), std::string::npos) << c.home;
        }
    }
}

TEST_F(WebServerTest, FlightListsReplaceEachOther) {
    ASSERT_NO_FATAL_FAILURE(start());
    m_server->push_flights_js("kivo_callback({\"4840d6\":[\"4840D6\"]});");
    EXPECT_EQ(get(port(), "/flights.json").body, "{\"4840d6\":[\"4840D6\"]}");
    m_server->push_flights_js("kivo_callback()");  // 15 characters: ignored
    EXPECT_EQ(get(port(), "/flights.js").body, "kivo_callback({\"4840d6\":[\"4840D6\"]});");
}

TEST_F(WebServerTest, LogsThroughJournalctl) {
    ASSERT_NO_FATAL_FAILURE(start({"--unit=kivofeed-test"}));
    m_commands.answers["/usr/bin/journalctl -u kivofeed-test --lines 100 --no-pager"] = {
        0, "line <b>one</b>"};
    Reply reply = get(port(), "/logs.bin");
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    EXPECT_NE(reply.headers.find("Content-Type: text/plain"), std::string::npos);
    EXPECT_EQ(reply.body, "line <b>one</b>");
    // A unit the journal does not know, or no journal at all.
    reply = get(port(), "/logs-uat-kivo.bin");
    EXPECT_EQ(reply.status_line, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(reply.body, "Oops :/");
    EXPECT_EQ(m_commands.commands().back(),
              "/usr/bin/journalctl -u dump978-kivo --lines 100 --no-pager");
}

TEST_F(WebServerTest, WifiSetUpWhenAllowed) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(get(port(), "/access_points.json").status_line, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(get(port(), "/wifi.bin?ap_name=Home&passwd=secret12", kSameOrigin).status_line,
              "HTTP/1.1 403 Forbidden");

    Monitor::instance().impl.set("wifi_allowed", "1");
    m_commands.answers["/usr/lib/kivo/wifi_scan.sh"] = {0, "[{\"name\":\"Home\"}]"};
    EXPECT_EQ(get(port(), "/access_points.json").body, "[{\"name\":\"Home\"}]");
    for (const char* refused : {"/wifi.bin?ap_name=Home", "/wifi.bin?ap_name=a%22b&passwd=x",
                                "/wifi.bin?ap_name=&passwd=x"}) {
        EXPECT_EQ(get(port(), refused, kSameOrigin).body, "Missing access point name and password")
            << refused;
    }
    const Reply reply = get(port(), "/wifi.bin?ap_name=Home&passwd=secret12", kSameOrigin);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 302 Found");
    const std::string written = read_file(m_dir.file("wpa_supplicant.conf"));
    EXPECT_NE(written.find("ssid=\"Home\""), std::string::npos) << written;
    EXPECT_EQ(written.find("secret12"), std::string::npos) << "only the derived key";
    struct stat info {};
    ASSERT_EQ(::stat(m_dir.file("wpa_supplicant.conf").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(m_commands.commands().back(), "/usr/lib/kivo/wifi_commit.sh");
}

TEST(WebServerConfigure, StaysOffWhenNotWantedOrNowhereToListen) {
    struct Case {
        std::vector<std::string> arguments;
        const char* why;
    };
    const Case cases[] = {
        {{"--httpd=no", "--http-listen-port=0"}, "httpd is not yes"},
        {{"--bind-interface=eth0", "--http-listen-port=0"}, "no address: fails closed"},
    };
    for (const auto& c : cases) {
        const OptionStore options(c.arguments);
        kivo::libcommon::StopSignal stop;
        WebServerDependencies dependencies;
        dependencies.stop = &stop;
        WebServer server(std::move(dependencies));
        kivo::decoder::SetGenerateJsonForTest(false);
        server.configure();
        EXPECT_FALSE(server.started()) << c.why;
        EXPECT_FALSE(kivo::decoder::g_generate_json.load()) << c.why;
        server.stop();
        server.stop();  // twice is harmless
    }
}

}  // namespace
