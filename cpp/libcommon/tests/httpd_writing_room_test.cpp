// The embedded HTTP server's room for answers being written, full of answers from many hosts that
// nobody reads or that are read far slower than the granted rate: a browser's parallel downloads,
// read faster, keep theirs.

#include <gtest/gtest.h>
#include <libcommon/chttpserver.h>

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

// A connection of the tests' clients: what it has read, and whether the server ended it.
struct Client {
    int fd = -1;
    std::string received;
    bool ended = false;
};

// Reads what `client` has waiting, up to `most` bytes; false once the server has closed or reset
// it.
bool read_some(Client& client, std::size_t most) {
    std::string piece(most, '\0');
    const ssize_t got = ::recv(client.fd, piece.data(), piece.size(), MSG_DONTWAIT);
    if (got > 0) {
        client.received.append(piece, 0, static_cast<std::size_t>(got));
        return true;
    }
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

// Parallel downloads of one client host, 127.0.0.1, each read `piece` bytes every `tick` until the
// server ends it, with a receive buffer of `receive_buffer` bytes. One thread serves them all, and
// after a late wake reads the ticks it missed.
class Downloads {
public:
    Downloads(std::uint16_t port, std::size_t count, const std::string& path, std::size_t piece,
              milliseconds tick, int receive_buffer)
        : m_piece(piece), m_tick(tick), m_clients(count) {
        for (Client& client : m_clients) {
            client.fd = connect_from("127.0.0.1", port, receive_buffer);
            send_text(client.fd, "GET " + path + " HTTP/1.1\r\nHost: box\r\n\r\n");
        }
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

    // When the first of them ended, once all have.
    std::optional<Clock::time_point> all_ended() const {
        const std::lock_guard lock(m_mutex);
        return m_left == 0 ? m_first_end : std::nullopt;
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
    void run() {
        auto next_read = Clock::now();
        while (!m_stop && m_left > 0) {
            std::this_thread::sleep_until(next_read);  // the readers' own pace
            next_read += m_tick;
            for (Client& client : m_clients) {
                if (!client.ended && !read_some(client, m_piece)) {
                    client.ended = true;
                    const std::lock_guard lock(m_mutex);
                    m_first_end = m_first_end.value_or(Clock::now());
                    --m_left;
                }
            }
        }
    }

    std::size_t m_piece;
    milliseconds m_tick;
    std::vector<Client> m_clients;
    mutable std::mutex m_mutex;
    std::size_t m_left = m_clients.size();
    std::optional<Clock::time_point> m_first_end;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// One GET each from `hosts` addresses, 127.0.0.2 on: each reads a lead of `lead` bytes as fast as
// it comes, then `trickle` bytes every 250 ms (none: never). Once asked to, the crowd tops the
// server's room up every 300 ms: it asks again for each answer the server cut, or, where none was,
// for one more.
class Crowd {
public:
    static constexpr milliseconds kTrickleTick{250};
    static constexpr milliseconds kTopUpTick{300};

    Crowd(std::uint16_t port, std::size_t hosts, std::size_t lead, std::size_t trickle)
        : m_port(port), m_hosts(hosts), m_lead(lead), m_trickle(trickle) {
        for (std::size_t i = 0; i < hosts; ++i) {
            open();
        }
        m_thread = std::thread([this] { run(); });
    }
    ~Crowd() {
        m_stop = true;
        m_thread.join();
        for (const Client& client : m_clients) {
            if (client.fd >= 0) {
                ::close(client.fd);
            }
        }
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    // Once every client of the crowd has its lead: when the last one did.
    std::optional<Clock::time_point> led() const {
        const std::lock_guard lock(m_mutex);
        return m_led;
    }
    void top_up_from(Clock::time_point first) {
        const std::lock_guard lock(m_mutex);
        m_top_up_from = first;
    }
    // The top-ups made before `until`.
    std::size_t top_ups_before(Clock::time_point until) const {
        const std::lock_guard lock(m_mutex);
        return static_cast<std::size_t>(
            std::count_if(m_top_ups.begin(), m_top_ups.end(), [&](auto at) { return at < until; }));
    }

private:
    void open() {
        const std::string source = "127.0.0." + std::to_string(2 + m_opened++ % m_hosts);
        Client client;
        client.fd = connect_from(source.c_str(), m_port, 1);
        send_text(client.fd, "GET /large.bin HTTP/1.1\r\nHost: box\r\n\r\n");
        m_clients.push_back(std::move(client));
    }

    void run() {
        auto next_trickle = Clock::now();
        std::optional<Clock::time_point> next_top_up;
        std::vector<pollfd> fds;
        while (!m_stop) {
            fds.clear();
            for (const Client& client : m_clients) {
                const bool leading = client.received.size() < m_lead;
                fds.push_back({client.ended ? -1 : client.fd,
                               static_cast<short>(leading ? POLLIN : POLLRDHUP), 0});
            }
            ::poll(fds.data(), fds.size(), 20);
            const auto now = Clock::now();
            const bool trickle_now = m_trickle > 0 && now >= next_trickle;
            if (trickle_now) {
                next_trickle += kTrickleTick;
            }
            std::size_t cut = 0;
            bool all_led = true;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                Client& client = m_clients[i];
                if (client.ended) {
                    continue;
                }
                const bool leading = client.received.size() < m_lead;
                const bool reading = leading || trickle_now;
                const std::size_t most = leading ? m_lead - client.received.size() : m_trickle;
                if ((fds[i].revents & (POLLERR | POLLHUP)) != 0 ||
                    (reading && !read_some(client, most))) {
                    client.ended = true;
                    ::close(client.fd);
                    ++cut;
                    continue;
                }
                all_led = all_led && client.received.size() >= m_lead;
            }
            const std::lock_guard lock(m_mutex);
            if (all_led && !m_led) {
                m_led = now;
            }
            if (m_top_up_from && !next_top_up) {
                next_top_up = m_top_up_from;
            }
            m_cut += cut;
            if (next_top_up && now >= *next_top_up) {
                *next_top_up += kTopUpTick;
                m_top_ups.push_back(now);
                for (std::size_t i = 0; i < std::max<std::size_t>(m_cut, 1); ++i) {
                    open();
                }
                m_cut = 0;
            }
        }
    }

    std::uint16_t m_port;
    std::size_t m_hosts;
    std::size_t m_lead;
    std::size_t m_trickle;
    std::size_t m_opened = 0;
    std::size_t m_cut = 0;
    std::vector<Client> m_clients;
    mutable std::mutex m_mutex;
    std::optional<Clock::time_point> m_led;
    std::optional<Clock::time_point> m_top_up_from;
    std::vector<Clock::time_point> m_top_ups;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class HttpdWritingRoomTest : public HttpdFixture {
protected:
    void SetUp() override {
        std::filesystem::create_directories(m_dir.file("www"));
        m_download = std::string(kDownloadBytes, '\0');
        for (std::size_t i = 0; i < m_download.size(); ++i) {
            m_download[i] = static_cast<char>('a' + i % 23);
        }
        write_file(m_dir.file("www/download.bin"), m_download);
        write_file(m_dir.file("www/large.bin"), std::string(4 * 1024 * 1024, 'L'));
    }

    void start_serving() {
        m_server.stop();
        __httpdConfig config;
        config.serve_files = true;
        config.document_root = m_dir.file("www");
        HttpServerSeams seams;
        seams.send_buffer_bytes = 1;  // the kernel's smallest: every answer waits on its reader
        m_server.set_seams(seams);
        start(config);
    }

    static constexpr std::size_t kDownloadBytes = 512 * 1024;
    ScratchDir m_dir;
    std::string m_download;
};

// Six downloads of one host, read some ten times faster than the granted rate, beside answers from
// 58 other hosts that fill the room and are topped up as the server cuts them: the downloads keep
// theirs, whether the crowd never reads or reads a lead and then a thirty-second of the rate.
TEST_F(HttpdWritingRoomTest, DownloadsThatKeepUpOutlastACrowdOfManyHosts) {
    struct Case {
        const char* comment;
        std::size_t lead;     // bytes each of the crowd reads at once
        std::size_t trickle;  // then each 250 ms
    };
    constexpr std::uint64_t kRate = 8 * 1024;
    const Case cases[] = {
        {"a crowd that never reads", 0, 0},
        {"a crowd that reads a lead, then a thirty-second of the rate", 64 * 1024, kRate / 32 / 4},
    };
    constexpr std::size_t kDownloads = 6;
    constexpr std::size_t kCrowd = chttpserver::kWritingRoom - kDownloads;
    // Waits for conditions only: 58 leads through the smallest buffers can take a loaded machine
    // far longer than one answer takes the server.
    constexpr auto kPatience = kServerWait * 6;
    m_timing.answer_rate = kRate;
    allow_descriptors(1024);
    for (const Case& c : cases) {
        start_serving();
        // The crowd first, so that its setting up takes nothing of the downloads' time.
        Crowd crowd(m_port, kCrowd, c.lead, c.trickle);
        ASSERT_TRUE(eventually(
            [&] { return m_server.writing_connections() == kCrowd && crowd.led().has_value(); },
            kPatience))
            << c.comment;
        // At most 1 KiB each 10 ms, some twelve times the rate, so that a download lasts past the
        // crowd's third top-up. The smallest receive buffer holds about 1 KiB, so each would wait
        // for the readers' thread and the server's to take turns, which a loaded machine slows
        // below the rate; four spans' share is there for a reader that wakes late to catch up on.
        const Downloads downloads(m_port, kDownloads, "/download.bin", 1024, milliseconds(10),
                                  static_cast<int>(4 * kRate));
        ASSERT_TRUE(eventually(
            [&] { return m_server.writing_connections() == chttpserver::kWritingRoom; }, kPatience))
            << c.comment;
        // The crowd's answers have had all they take at once by now, and take less than their
        // share after: two spans on, each is stalled or behind over the last span.
        crowd.top_up_from(Clock::now() + 2 * m_timing.pace_span);
        ASSERT_TRUE(eventually([&] { return downloads.all_ended().has_value(); }, kPatience))
            << c.comment;
        EXPECT_GE(crowd.top_ups_before(*downloads.all_ended()), 3u)
            << c.comment << ": a download ended before the crowd had pressed them three times";
        std::size_t whole = 0;
        for (const std::string& reply : downloads.replies()) {
            const auto head_end = reply.find("\r\n\r\n");
            whole += head_end != std::string::npos && reply.substr(head_end + 4) == m_download;
        }
        EXPECT_EQ(whole, kDownloads) << c.comment;
    }
}

}  // namespace
