// The embedded HTTP server's room for answers being written, with the kernel's own socket buffers
// at both ends: these take megabytes of an answer at once and then nothing for seconds, so only
// what a reader acknowledged tells how fast it reads. Downloads read above the granted rate keep
// their answers beside a crowd of never-readers from many hosts that fills the room, also where a
// client asks for two at once on one connection and reads the first while the second starts.

#include <gtest/gtest.h>
#include <libcommon/chttpserver.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <test_support/scratch_dir.h>
#include "httpd_flood.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the loopback of a test's network carries.
enum class Loopback : std::uint8_t {
    // A LAN's frames, as the web interface's clients reach the daemon: a receiver opens its
    // window, and so acknowledges, in steps of its segment size, which loopback's own MTU makes
    // some forty times a LAN's.
    lan,
    // What the kernel gives it: a 64 KiB MTU, segmentation offloads on.
    as_it_comes,
};

// Moves the calling thread, and every thread it starts from now on, into a network of its own
// whose loopback is shaped as asked. The kernel gives lo 127.0.0.1/8 as it comes up. Empty when
// done, else why not.
std::string enter_loopback(Loopback shape) {
    constexpr int kLanMtu = 1500;
    if (::unshare(CLONE_NEWNET) != 0) {
        return std::string("no network namespace of its own (needs CAP_SYS_ADMIN): ") +
               std::strerror(errno);
    }
    const bool lan = shape == Loopback::lan;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    lo.ifr_mtu = kLanMtu;
    std::string failed;
    if (fd < 0 || (lan && ::ioctl(fd, SIOCSIFMTU, &lo) != 0) ||
        ::ioctl(fd, SIOCGIFFLAGS, &lo) != 0) {
        failed = std::string("lo not set up: ") + std::strerror(errno);
    } else {
        lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &lo) != 0 || ::ioctl(fd, SIOCGIFMTU, &lo) != 0) {
            failed = std::string("lo not brought up: ") + std::strerror(errno);
        } else if (lan && lo.ifr_mtu != kLanMtu) {
            failed = "lo's MTU is " + std::to_string(lo.ifr_mtu);
        } else if (lan) {
            // A wire carries frames, not the 64 KiB super-packets that loopback passes whole: a
            // reader's kernel frees, and so opens its window, a frame's worth at a time.
            for (const std::uint32_t offload : {ETHTOOL_STSO, ETHTOOL_SGSO, ETHTOOL_SGRO}) {
                ethtool_value off{offload, 0};
                lo.ifr_data = reinterpret_cast<char*>(&off);
                if (::ioctl(fd, SIOCETHTOOL, &lo) != 0) {
                    failed = std::string("lo's offloads not turned off: ") + std::strerror(errno);
                    break;
                }
            }
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return failed;
}

// Parallel downloads of one client host, 127.0.0.1, each asking for `paths` at once on one
// connection, kept alive until the last, and reading the answers at `rate` bytes a second, until
// the server ends the connection. One thread serves them all.
class Downloads {
public:
    Downloads(std::uint16_t port, std::size_t count, const std::vector<std::string>& paths,
              std::uint64_t rate)
        : m_rate(rate), m_clients(count) {
        std::string requests;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            requests += "GET " + paths[i] + " HTTP/1.1\r\nHost: box\r\n" +
                        (i + 1 < paths.size() ? "Connection: keep-alive\r\n" : "") + "\r\n";
        }
        for (Client& client : m_clients) {
            client.fd = connect_from("127.0.0.1", port);
            send_text(client.fd, requests);
        }
        m_begun = Clock::now();
        m_thread = std::thread([this] { run(); });
    }
    ~Downloads() {
        m_stop = true;
        m_thread.join();
        for (const Client& client : m_clients) {
            ::close(client.fd);
        }
    }
    Downloads(const Downloads&) = delete;
    Downloads& operator=(const Downloads&) = delete;

    // When the last of them ended, once all have.
    std::optional<Clock::time_point> all_ended() const {
        const std::lock_guard lock(m_mutex);
        return m_ended;
    }
    // What each received, once all have ended.
    std::vector<std::string> replies() const {
        std::vector<std::string> replies;
        for (const Client& client : m_clients) {
            replies.push_back(client.received);
        }
        return replies;
    }

private:
    struct Client {
        int fd = -1;
        std::string received;
        bool ended = false;
    };

    void run() {
        static constexpr milliseconds kTick{10};
        std::vector<char> piece(64 * 1024);
        std::size_t left = m_clients.size();
        while (!m_stop && left > 0) {
            std::this_thread::sleep_for(kTick);  // the readers' own pace
            const double seconds = std::chrono::duration<double>(Clock::now() - m_begun).count();
            const auto allowed = static_cast<std::size_t>(seconds * static_cast<double>(m_rate));
            for (Client& client : m_clients) {
                while (!client.ended && client.received.size() < allowed) {
                    const std::size_t most =
                        std::min(piece.size(), allowed - client.received.size());
                    const ssize_t got = ::recv(client.fd, piece.data(), most, MSG_DONTWAIT);
                    if (got > 0) {
                        client.received.append(piece.data(), static_cast<std::size_t>(got));
                        continue;
                    }
                    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                        break;
                    }
                    client.ended = true;  // the end of the answer, or a reset
                    --left;
                }
            }
        }
        const std::lock_guard lock(m_mutex);
        m_ended = Clock::now();
    }

    std::uint64_t m_rate;
    std::vector<Client> m_clients;
    Clock::time_point m_begun;
    mutable std::mutex m_mutex;
    std::optional<Clock::time_point> m_ended;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// One GET of `path` each from `hosts` addresses, 127.0.0.2 on, none ever read. Once asked to, the
// crowd tops the server's room up every 300 ms: it asks again for each answer the server cut, or,
// where none was, for one more.
class Crowd {
public:
    static constexpr milliseconds kTopUpTick{300};

    Crowd(std::uint16_t port, std::size_t hosts, std::string path)
        : m_port(port), m_hosts(hosts), m_path(std::move(path)) {
        for (std::size_t i = 0; i < hosts; ++i) {
            open();
        }
        m_thread = std::thread([this] { run(); });
    }
    ~Crowd() {
        m_stop = true;
        m_thread.join();
        for (const int fd : m_fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    // When the bytes waiting in any of its connections last grew: what the server saw
    // acknowledged last.
    Clock::time_point grown() const {
        const std::lock_guard lock(m_mutex);
        return m_grown;
    }
    void top_up_from(Clock::time_point first) {
        const std::lock_guard lock(m_mutex);
        m_top_up_from = first;
    }
    // The crowd's answers the server cut before `until`.
    std::size_t cut_before(Clock::time_point until) const {
        const std::lock_guard lock(m_mutex);
        return static_cast<std::size_t>(
            std::count_if(m_cuts.begin(), m_cuts.end(), [&](auto at) { return at < until; }));
    }

private:
    void open() {
        const std::string source = "127.0.0." + std::to_string(2 + m_opened++ % m_hosts);
        const int fd = connect_from(source.c_str(), m_port);
        send_text(fd, "GET " + m_path + " HTTP/1.1\r\nHost: box\r\n\r\n");
        m_fds.push_back(fd);
        m_queued.push_back(0);
    }

    void run() {
        std::optional<Clock::time_point> next_top_up;
        std::size_t cut = 0;
        std::vector<pollfd> fds;
        while (!m_stop) {
            fds.clear();
            for (const int fd : m_fds) {
                fds.push_back({fd, POLLRDHUP, 0});  // never POLLIN: nothing is read
            }
            ::poll(fds.data(), fds.size(), 20);
            const auto now = Clock::now();
            const std::lock_guard lock(m_mutex);
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].fd < 0) {
                    continue;
                }
                if (fds[i].revents != 0) {
                    ::close(m_fds[i]);
                    m_fds[i] = -1;
                    m_cuts.push_back(now);
                    ++cut;
                    continue;
                }
                int queued = 0;
                ::ioctl(fds[i].fd, FIONREAD, &queued);
                if (queued != m_queued[i]) {
                    m_queued[i] = queued;
                    m_grown = now;
                }
            }
            if (m_top_up_from && !next_top_up) {
                next_top_up = m_top_up_from;
            }
            if (next_top_up && now >= *next_top_up) {
                *next_top_up += kTopUpTick;
                for (std::size_t i = 0; i < std::max<std::size_t>(cut, 1); ++i) {
                    open();
                }
                cut = 0;
            }
        }
    }

    std::uint16_t m_port;
    std::size_t m_hosts;
    std::string m_path;
    std::size_t m_opened = 0;
    std::vector<int> m_fds;
    std::vector<int> m_queued;  // bytes waiting in each, when last looked at
    mutable std::mutex m_mutex;
    Clock::time_point m_grown = Clock::now();
    std::vector<Clock::time_point> m_cuts;
    std::optional<Clock::time_point> m_top_up_from;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A download case: the file's size, the rate each of its readers reads it at, and the network.
struct PaceRow {
    const char* name;
    // The file the downloads ask for last, which the crowd asks for too.
    std::size_t file_bytes;
    std::uint64_t read_rate;
    // Where positive, each download asks for a file of this size first, with the other request
    // sent at once behind it on the same connection.
    std::size_t first_bytes = 0;
    Loopback loopback = Loopback::lan;
};
void PrintTo(const PaceRow& row, std::ostream* out) {
    *out << row.name;
}

// Whether `reply` is one answer with each of `bodies`, in order, and nothing more.
bool whole(const std::string& reply, const std::vector<std::string>& bodies) {
    std::size_t at = 0;
    for (const std::string& body : bodies) {
        const auto head_end = reply.find("\r\n\r\n", at);
        if (head_end == std::string::npos || reply.compare(head_end + 4, body.size(), body) != 0) {
            return false;
        }
        at = head_end + 4 + body.size();
    }
    return at == reply.size();
}

class HttpdReaderPaceTest : public HttpdFixture, public ::testing::WithParamInterface<PaceRow> {
protected:
    // Before the server or any client starts, so that all of them share the shaped loopback.
    void SetUp() override {
        const PaceRow& row = GetParam();
        const std::string refused = enter_loopback(row.loopback);
        if (!refused.empty()) {
            GTEST_SKIP() << refused;
        }
        std::filesystem::create_directories(m_dir.file("www"));
        if (row.first_bytes > 0) {
            add_file("/first.bin", row.first_bytes);
        }
        add_file("/file.bin", row.file_bytes);
    }

    // With the seams' defaults: the kernel sizes every buffer, as in use.
    void start_serving() {
        __httpdConfig config;
        config.serve_files = true;
        config.document_root = m_dir.file("www");
        start(config);
    }

    // Each file's bytes repeat with a period of its own, so that one answered for another shows.
    void add_file(const std::string& path, std::size_t bytes) {
        const int period = 23 - static_cast<int>(m_paths.size());
        std::string body(bytes, '\0');
        for (std::size_t i = 0; i < body.size(); ++i) {
            body[i] =
                static_cast<char>('a' + static_cast<int>(i % static_cast<std::size_t>(period)));
        }
        write_file(m_dir.file("www" + path), body);
        m_paths.push_back(path);
        m_bodies.push_back(std::move(body));
    }

    ScratchDir m_dir;
    // What each download asks for, in order, and the files' bytes.
    std::vector<std::string> m_paths;
    std::vector<std::string> m_bodies;
};

// Six downloads of one host, each read above the granted rate, beside never-readers from 58 other
// hosts that fill the room and are topped up as the server cuts them: the never-readers are cut,
// and the downloads keep theirs, though the send buffer takes megabytes of each and then nothing
// for seconds while its reader reads them. A download that asked for two files at once is judged
// on its connection: while its reader takes what the first answer left in the send queue, the
// second, whose bytes wait behind that, is read too.
//
// Real time, in a stage of its own: the subject is how fast readers take answers through the
// kernel's own buffers, which grow with what each reader takes; no clock seam stands in for that,
// and no control beside it bounds it, as a loaded machine slows the readers and the server's
// judging of them alike.
TEST_P(HttpdReaderPaceTest, DownloadsReadAboveTheRateOutlastNeverReaders) {
    constexpr std::size_t kDownloads = 6;
    constexpr std::size_t kCrowd = chttpserver::kWritingRoom - kDownloads;
    const PaceRow row = GetParam();
    allow_descriptors(1024);
    start_serving();
    // The crowd first, so that its setting up takes nothing of the downloads' time.
    Crowd crowd(m_port, kCrowd, "/file.bin");
    // Until the crowd's answers acknowledged nothing over the last span: new ones would keep
    // their places as a new download does.
    ASSERT_TRUE(eventually(
        [&] {
            return m_server.writing_connections() == kCrowd &&
                   Clock::now() - crowd.grown() > m_timing.pace_span * 3 / 2;
        },
        kServerWait * 6));
    const Downloads downloads(m_port, kDownloads, m_paths, row.read_rate);
    crowd.top_up_from(Clock::now());
    // Waits for the downloads' end only: their own pace sets how long they take.
    const auto reading = std::chrono::seconds((row.first_bytes + row.file_bytes) / row.read_rate);
    ASSERT_TRUE(
        eventually([&] { return downloads.all_ended().has_value(); }, reading * 2 + kServerWait));
    EXPECT_GE(crowd.cut_before(*downloads.all_ended()), 3u)
        << "the crowd's never-readers were not cut while the downloads ran";
    std::size_t complete = 0;
    std::string received;
    for (const std::string& reply : downloads.replies()) {
        complete += whole(reply, m_bodies);
        received += " " + std::to_string(reply.size());
    }
    EXPECT_EQ(complete, kDownloads) << "bytes received:" << received;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HttpdReaderPaceTest,
    ::testing::Values(
        // Megabytes at some three times the granted rate: the send buffer hides seconds of it.
        PaceRow{"Large_200KBps", 4 * 1024 * 1024, 200'000},
        // Just above the granted 64 KiB/s, where each span's acknowledged bytes barely clear it.
        PaceRow{"Small_70KBps", 1024 * 1024, 70'000},
        // Two at once: the second answer starts with seconds of the first still queued.
        PaceRow{"Pipelined_1MiB_4MiB_200KBps", 4 * 1024 * 1024, 200'000, 1024 * 1024},
        // Through loopback's own 64 KiB frames the send buffer grows to hold all of the first
        // answer, which the reader then takes for two seconds.
        PaceRow{"Pipelined_4MiB_40MiB_2MBps_PlainLoopback", 40 * 1024 * 1024, 2'000'000,
                4 * 1024 * 1024, Loopback::as_it_comes}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
