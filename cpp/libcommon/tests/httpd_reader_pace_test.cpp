// The embedded HTTP server's room for answers being written, with the kernel's own socket buffers
// at both ends: these take megabytes of an answer at once and then nothing for seconds, so only
// what a reader acknowledged tells how fast it reads. Downloads read above the granted rate keep
// their answers beside a crowd of never-readers from many hosts that fills the room.

#include <gtest/gtest.h>
#include <libcommon/chttpserver.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

// A connection to 127.0.0.1 from `source` that takes segments no larger than a LAN's, as the web
// interface's clients do: loopback's own would be some forty times as large.
int connect_as_lan_host(const char* source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int segment = 1448;  // an Ethernet frame's, with TCP's time stamps
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    const sockaddr_storage to = loopback_address(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Parallel downloads of one client host, 127.0.0.1, each reading its answer at `rate` bytes a
// second, until the server ends it. One thread serves them all.
class Downloads {
public:
    Downloads(std::uint16_t port, std::size_t count, const std::string& path, std::uint64_t rate)
        : m_rate(rate), m_clients(count) {
        for (Client& client : m_clients) {
            client.fd = connect_as_lan_host("127.0.0.1", port);
            send_text(client.fd, "GET " + path + " HTTP/1.1\r\nHost: box\r\n\r\n");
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
        const int fd = connect_as_lan_host(source.c_str(), m_port);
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

class HttpdReaderPaceTest : public HttpdFixture {
protected:
    void SetUp() override {
        std::filesystem::create_directories(m_dir.file("www"));
        m_large = std::string(kLargeBytes, '\0');
        for (std::size_t i = 0; i < m_large.size(); ++i) {
            m_large[i] = static_cast<char>('a' + i % 23);
        }
        write_file(m_dir.file("www/large.bin"), m_large);
    }

    // With the seams' defaults: the kernel sizes every buffer, as in use.
    void start_serving() {
        __httpdConfig config;
        config.serve_files = true;
        config.document_root = m_dir.file("www");
        start(config);
    }

    static constexpr std::size_t kLargeBytes = 4 * 1024 * 1024;
    ScratchDir m_dir;
    std::string m_large;
};

// Six downloads of one host, each read at 200 KB/s, beside never-readers from 58 other hosts that
// fill the room and are topped up as the server cuts them: the never-readers are cut, and the
// downloads keep theirs, though the send buffer takes megabytes of each and then nothing for
// seconds while its reader reads them.
//
// Real time, in a stage of its own: the subject is how fast readers take answers through the
// kernel's own buffers, which grow with what each reader takes; no clock seam stands in for that,
// and no control beside it bounds it, as a loaded machine slows the readers and the server's
// judging of them alike.
TEST_F(HttpdReaderPaceTest, DownloadsReadAboveTheRateOutlastNeverReaders) {
    // Some three times the granted rate: a reader's kernel acknowledges in steps of what its
    // receive buffer holds (some 120 KB), so a download read slower than about 120 KB a second
    // shows nothing acknowledged over some spans, whatever the server reads.
    constexpr std::uint64_t kReadRate = 200'000;
    constexpr std::size_t kDownloads = 6;
    constexpr std::size_t kCrowd = chttpserver::kWritingRoom - kDownloads;
    allow_descriptors(1024);
    start_serving();
    // The crowd first, so that its setting up takes nothing of the downloads' time.
    Crowd crowd(m_port, kCrowd, "/large.bin");
    // Until the crowd's answers acknowledged nothing over the last span: new ones would keep
    // their places as a new download does.
    ASSERT_TRUE(eventually(
        [&] {
            return m_server.writing_connections() == kCrowd &&
                   Clock::now() - crowd.grown() > m_timing.pace_span * 3 / 2;
        },
        kServerWait * 6));
    const Downloads downloads(m_port, kDownloads, "/large.bin", kReadRate);
    crowd.top_up_from(Clock::now());
    // Waits for the downloads' end only: their own pace sets how long they take.
    const auto reading = std::chrono::seconds(kLargeBytes / kReadRate);
    ASSERT_TRUE(
        eventually([&] { return downloads.all_ended().has_value(); }, reading * 2 + kServerWait));
    EXPECT_GE(crowd.cut_before(*downloads.all_ended()), 3u)
        << "the crowd's never-readers were not cut while the downloads ran";
    std::size_t whole = 0;
    std::string received;
    for (const std::string& reply : downloads.replies()) {
        const auto head_end = reply.find("\r\n\r\n");
        whole += head_end != std::string::npos && reply.substr(head_end + 4) == m_large;
        received += " " + std::to_string(reply.size());
    }
    EXPECT_EQ(whole, kDownloads) << "bytes received:" << received;
}

}  // namespace
