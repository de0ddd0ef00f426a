// The embedded HTTP server's answers as clients take them: readers too slow for theirs, the bytes
// a client sends after its request, floods from one host, and running out of descriptors.

#include <gtest/gtest.h>
#include <libcommon/chttpserver.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <test_support/resident_memory.h>
#include <test_support/scratch_dir.h>
#include "httpd_flood.h"
#include "httpd_gets_alongside.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test_support::resident_bytes;

constexpr std::size_t kPageBytes = 87722;  // the size of the largest built-in page
constexpr std::size_t kLargeFile = 4 * 1024 * 1024;

std::string body_of(const std::string& reply) {
    const auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
}

// The threads named as the server's accept thread. A thread it starts (the logger's, say) takes
// its name too, so the accept thread of a server is the one that its start added.
std::vector<std::string> accept_thread_tasks() {
    std::vector<std::string> found;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("server_master", 0) == 0) {
            found.push_back(task.path().string());
        }
    }
    return found;
}

// The accept thread of the server started since `before` was taken; "" when none appears.
std::string accept_thread_added(const std::vector<std::string>& before) {
    std::string added;
    eventually([&] {
        for (const auto& task : accept_thread_tasks()) {
            if (std::find(before.begin(), before.end(), task) == before.end()) {
                added = task;
            }
        }
        return !added.empty();
    });
    return added;
}

// A thread's CPU time so far.
std::chrono::nanoseconds cpu_of(const std::string& task) {
    std::ifstream schedstat(task + "/schedstat");
    long long on_cpu = 0;
    schedstat >> on_cpu;
    return std::chrono::nanoseconds(on_cpu);
}

// The share of one core a thread takes from the window's construction.
class CpuWindow {
public:
    explicit CpuWindow(std::string task)
        : m_task(std::move(task)), m_before(cpu_of(m_task)), m_begun(Clock::now()) {}
    // Once `least` has passed since the window began: long enough for the figure to mean something.
    double share(Clock::duration least) const {
        std::this_thread::sleep_until(m_begun + least);
        const auto window = Clock::now() - m_begun;
        return std::chrono::duration<double>(cpu_of(m_task) - m_before) /
               std::chrono::duration<double>(window);
    }

private:
    std::string m_task;
    std::chrono::nanoseconds m_before;
    Clock::time_point m_begun;
};

// Whether `done` comes to hold while the figure `progress` gives keeps growing: a loaded machine
// only slows clients that read, so they are judged stuck once a whole `stall` passes without a
// byte, not by how long they take.
template <typename Done, typename Progress>
bool while_progressing(Done done, Progress progress, Clock::duration stall) {
    auto last = progress();
    auto moved = Clock::now();
    while (!done()) {
        const auto now = Clock::now();
        if (const auto figure = progress(); figure != last) {
            last = figure;
            moved = now;
        } else if (now - moved > stall) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

// Loopback's 127.0.0.x taken as fe80::x: hosts of one link-local /64.
sockaddr_storage as_link_local(const sockaddr_storage& peer) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    sockaddr_storage seen{};
    auto& v6 = reinterpret_cast<sockaddr_in6&>(seen);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = v4.sin_port;
    v6.sin6_addr.s6_addr[0] = 0xfe;
    v6.sin6_addr.s6_addr[1] = 0x80;
    v6.sin6_addr.s6_addr[15] = static_cast<std::uint8_t>(ntohl(v4.sin_addr.s_addr));
    return seen;
}

// Clients from `source` with a receive buffer as small as the kernel allows that send one request
// each and read `piece` bytes every `tick` (none: never) until they have `stop_after`. Each is
// opened again once the server cuts it, if `reopen`. One thread serves them all, and notes when
// each answer's first bytes arrive. With `watched`, a copy of each first connection's descriptor is
// kept open until the end, for a watcher of the cuts of its own.
class Readers {
public:
    struct Ended {
        Clock::time_point sent;
        Clock::time_point first_bytes;  // `closed` when none came
        Clock::time_point closed;
        std::size_t received;
        std::size_t client;  // its place among the clients, as in `watched`
    };

    Readers(std::uint16_t port, std::size_t count, std::string request, std::size_t piece,
            milliseconds tick, bool reopen, const char* source = "127.0.0.1",
            std::size_t stop_after = SIZE_MAX, bool watched = false)
        : m_port(port),
          m_request(std::move(request)),
          m_piece(piece),
          m_tick(tick),
          m_reopen(reopen),
          m_source(source),
          m_stop_after(stop_after),
          m_piece_buffer(piece, '\0'),
          m_clients(count) {
        for (Client& client : m_clients) {
            open(client);
            if (watched) {
                m_watched.push_back(client.fd >= 0 ? ::dup(client.fd) : -1);
            }
        }
        m_thread = std::thread([this] { run(); });
    }
    ~Readers() {
        m_stop = true;
        m_thread.join();
        for (const Client& client : m_clients) {
            if (client.fd >= 0) {
                ::close(client.fd);
            }
        }
        for (const int fd : m_watched) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    Readers(const Readers&) = delete;
    Readers& operator=(const Readers&) = delete;

    std::size_t reopened() const { return m_reopened.load(); }
    std::size_t received_by_all() const { return m_least_received.load(); }
    // What they have read between them, those the server has ended included.
    std::size_t total_read() const { return m_total_read.load(); }
    std::vector<Ended> ended() {
        const std::lock_guard lock(m_mutex);
        return m_ended;
    }
    const std::vector<int>& watched() const { return m_watched; }

private:
    struct Client {
        int fd = -1;
        Clock::time_point sent;
        std::optional<Clock::time_point> first_bytes;
        std::size_t received = 0;
    };

    void open(Client& client) {
        client.fd = connect_from(m_source, m_port, 1);
        if (client.fd < 0) {
            return;
        }
        client.sent = Clock::now();
        client.first_bytes.reset();
        client.received = 0;
        send_text(client.fd, m_request);
    }

    void end(Client& client) {
        {
            const std::lock_guard lock(m_mutex);
            const auto now = Clock::now();
            m_ended.push_back({client.sent, client.first_bytes.value_or(now), now, client.received,
                               static_cast<std::size_t>(&client - m_clients.data())});
        }
        ::close(client.fd);
        client.fd = -1;
        if (m_reopen) {
            open(client);
            ++m_reopened;
        }
    }

    void run() {
        auto next_read = Clock::now() + m_tick;
        std::vector<pollfd> fds;
        while (!m_stop) {
            fds.clear();
            for (const Client& client : m_clients) {
                // Only a close, a reset or an answer's first bytes wake this poll: the clients read
                // on their tick alone.
                const short first = client.first_bytes ? 0 : POLLIN;
                fds.push_back({client.fd, static_cast<short>(POLLRDHUP | first), 0});
            }
            ::poll(fds.data(), fds.size(), 20);
            const bool read_now = m_piece > 0 && Clock::now() >= next_read;
            if (read_now) {
                next_read += m_tick;
            }
            std::size_t least = SIZE_MAX;
            for (std::size_t i = 0; i < m_clients.size(); ++i) {
                Client& client = m_clients[i];
                if (client.fd < 0) {
                    continue;
                }
                if (!client.first_bytes && (fds[i].revents & POLLIN) != 0) {
                    client.first_bytes = Clock::now();
                }
                if ((fds[i].revents & (POLLERR | POLLHUP)) != 0) {
                    end(client);
                    continue;
                }
                if (read_now && client.received < m_stop_after) {
                    const ssize_t got = ::recv(client.fd, m_piece_buffer.data(),
                                               m_piece_buffer.size(), MSG_DONTWAIT);
                    if (got == 0 || (got < 0 && errno != EAGAIN)) {
                        end(client);
                        continue;
                    }
                    client.received += got > 0 ? static_cast<std::size_t>(got) : 0;
                    m_total_read += got > 0 ? static_cast<std::size_t>(got) : 0;
                }
                least = std::min(least, client.received);
            }
            m_least_received = least == SIZE_MAX ? 0 : least;
        }
    }

    std::uint16_t m_port;
    std::string m_request;
    std::size_t m_piece;
    milliseconds m_tick;
    bool m_reopen;
    const char* m_source;
    std::size_t m_stop_after;
    // One for every read: a fresh piece, zeroed, for each of many readers every round costs a
    // loaded machine more than the reads themselves.
    std::string m_piece_buffer;
    std::vector<Client> m_clients;
    std::vector<int> m_watched;
    std::mutex m_mutex;
    std::vector<Ended> m_ended;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_reopened{0};
    std::atomic<std::size_t> m_least_received{0};
    std::atomic<std::size_t> m_total_read{0};
    std::thread m_thread;
};

class HttpdAnswersTest : public HttpdFixture {
protected:
    void SetUp() override {
        m_large = std::string(kLargeFile, '\0');
        for (std::size_t i = 0; i < m_large.size(); ++i) {
            m_large[i] = static_cast<char>('a' + i % 23);
        }
        std::filesystem::create_directories(root());
        write_file(root() + "/large.bin", m_large);
        write_file(root() + "/mid.bin", m_large.substr(0, 1024 * 1024));
        // The kernel's smallest send buffer: an answer of a few pages no longer fits it.
        m_seams.send_buffer_bytes = 1;
    }
    std::string root() const { return m_dir.file("www"); }

    void start_serving() {
        m_server.stop();
        __httpdConfig config;
        config.serve_files = true;
        config.cache_files = true;
        config.document_root = root();
        m_server.set_seams(m_seams);
        start(config);
        cache_pages(m_server);
    }
    static void cache_pages(chttpserver& server) {
        server.cache_string("index.html", "<p>hi</p>");
        server.cache_string("page.html", std::string(kPageBytes, 'p'));
    }

    // GETs of `path` keep pace with the same GETs to a server as this one that nothing holds.
    void expect_prompt_gets(const std::string& path, const char* comment) {
        ControlServer control(m_server, m_timing, m_seams);
        ASSERT_TRUE(control.started()) << comment;
        cache_pages(control.server());
        EXPECT_TRUE(gets_keep_pace(m_port, control.port(), path)) << comment;
    }

    HttpServerSeams m_seams;
    ScratchDir m_dir;
    std::string m_large;
};

// Clients that never read the answers they asked for, as many as the answers being written may
// be and asking again as they are cut, hold neither a handler nor another client.
TEST_F(HttpdAnswersTest, ReadersThatNeverReadHoldNoOne) {
    start_serving();
    const Readers readers(m_port, chttpserver::kWritingRoom, "GET /page.html HTTP/1.1\r\n\r\n", 0,
                          milliseconds(100), true);
    ASSERT_TRUE(eventually(
        [&] { return m_server.writing_connections() == chttpserver::kWritingRoom; }, kServerWait));
    const std::size_t reopened = readers.reopened();
    expect_prompt_gets("/index.html", "64 readers that never read");
    // Each answer took the place of one that had stalled.
    EXPECT_TRUE(eventually([&] { return readers.reopened() > reopened; }, kServerWait));
}

// Readers of a large file at a kilobyte a second hold no one either, and are still cut once their
// answers have taken their bound: no sooner, and before more than a few of the small GETs sent
// beside them meanwhile are answered.
TEST_F(HttpdAnswersTest, SlowReadersOfAFileAreCutAtTheirBound) {
    m_timing.answer_time = milliseconds(2000);
    m_timing.answer_rate = std::uint64_t{1} << 30;  // the least time is the bound
    start_serving();
    Readers readers(m_port, 2, "GET /large.bin HTTP/1.1\r\n\r\n", 1024, milliseconds(1000), false,
                    "127.0.0.1", SIZE_MAX, true);
    ASSERT_TRUE(eventually([&] { return m_server.writing_connections() == 2; }, kServerWait));
    expect_prompt_gets("/index.html", "two slow readers of a 4 MiB file");
    GetsAlongside gets(m_port, "/index.html", readers.watched());
    ASSERT_TRUE(eventually([&] { return readers.ended().size() == 2; }, kServerWait * 2));
    ASSERT_TRUE(eventually([&] { return gets.cut_seen(0) && gets.cut_seen(1); }, kServerWait));
    gets.stop();
    EXPECT_EQ(gets.unanswered(), 0u);
    for (const auto& ended : readers.ended()) {
        const auto took = ended.closed - ended.sent;
        EXPECT_LT(ended.received, kLargeFile);
        EXPECT_GE(took, m_timing.answer_time);
        const std::size_t past_bound = gets.answered_between(
            ended.first_bytes + m_timing.answer_time, *gets.cut_seen(ended.client));
        EXPECT_LE(past_bound, kAnswersPastABound)
            << past_bound << " GETs answered past the bound, "
            << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
    }
}

// Answers being written share the files they send: memory does not grow with their number or
// their size.
TEST_F(HttpdAnswersTest, ManyReadersOfALargeFileKeepMemoryBounded) {
    start_serving();
    // Once, so that what any first answer sets up is in the level before.
    ASSERT_TRUE(timed_get("/mid.bin"));
    const std::size_t before = resident_bytes();
    const Readers readers(m_port, chttpserver::kWritingRoom, "GET /large.bin HTTP/1.1\r\n\r\n",
                          1024, milliseconds(1000), false);
    ASSERT_TRUE(eventually(
        [&] {
            return m_server.writing_connections() == chttpserver::kWritingRoom &&
                   readers.received_by_all() > 0;
        },
        kServerWait));
    const std::size_t during = resident_bytes();
    EXPECT_LE(during, before + 8 * 1024 * 1024) << "grew by " << (during - before) << " bytes";
}

// Bytes a client sends after its request never cost it the answer: the server waits for the
// client to read it before the close that would answer those bytes with a reset.
TEST_F(HttpdAnswersTest, BytesSentAfterTheRequestCutNoAnswer) {
    m_seams.send_buffer_bytes = 0;
    start_serving();
    for (int round = 0; round < 5; ++round) {
        const int fd = connect_loopback(m_port);
        const auto begun = Clock::now();
        send_text(fd, "GET /large.bin HTTP/1.1\r\nHost: box\r\n\r\n");
        std::this_thread::sleep_until(begun + milliseconds(200));
        send_text(fd, std::string(100, 'x'));
        std::this_thread::sleep_until(begun + milliseconds(1000));
        const std::string body = body_of(read_until_closed(fd, std::chrono::seconds(30)));
        EXPECT_TRUE(body == m_large) << "round " << round << ": " << body.size() << " bytes";
        ::close(fd);
    }
    const std::string kept = "GET /mid.bin HTTP/1.1\r\nHost: box\r\nConnection: keep-alive\r\n\r\n";
    std::string further;
    while (further.size() < 13000) {
        further += kept;
    }
    const std::string mid = m_large.substr(0, 1024 * 1024);
    for (int round = 0; round < 5; ++round) {
        const int fd = connect_loopback(m_port);
        const auto begun = Clock::now();
        send_text(fd, kept + kept + further);
        std::this_thread::sleep_until(begun + milliseconds(1000));
        const std::string replies = read_until_closed(fd, std::chrono::seconds(30));
        const auto second = replies.find("HTTP/1.1 200 OK", 1);
        ASSERT_NE(second, std::string::npos) << "round " << round;
        const std::string first_body = body_of(replies.substr(0, second));
        const std::string second_body = body_of(replies.substr(second));
        EXPECT_TRUE(first_body == mid) << "round " << round << ": " << first_body.size();
        EXPECT_TRUE(second_body == mid) << "round " << round << ": " << second_body.size();
        ::close(fd);
    }
}

// A flood of idle connections from one host closes its own connections for room, not those of
// other clients that take a moment to send their heads: over IPv4, and from link-local IPv6 hosts
// of one /64, as every IPv6 client of a LAN is.
TEST_F(HttpdAnswersTest, AFloodFromOneHostClosesItsOwnFirst) {
    struct Case {
        const char* comment;
        std::function<sockaddr_storage(const sockaddr_storage&)> peer_address;
    };
    const Case cases[] = {
        {"IPv4 hosts", nullptr},
        {"link-local hosts of one /64", as_link_local},
    };
    m_timing.head_deadline = std::chrono::seconds(10);
    m_seams.send_buffer_bytes = 0;
    allow_descriptors(2048);
    for (const Case& c : cases) {
        m_seams.peer_address = c.peer_address;
        start_serving();
        const Flood flood(m_port, 500, std::nullopt, "127.0.0.2");
        ASSERT_TRUE(eventually([&] { return under_way(flood, m_server); }, kServerWait))
            << c.comment;
        const std::string request = "GET /index.html HTTP/1.1\r\nHost: box\r\n\r\n";
        const std::string kept =
            "GET /index.html HTTP/1.1\r\nHost: box\r\nConnection: keep-alive\r\n\r\n";
        std::atomic<int> late_heads{0};
        std::atomic<int> second_requests{0};
        std::thread late([&] {
            for (int i = 0; i < 10; ++i) {
                const int fd = connect_from("127.0.0.1", m_port);
                std::this_thread::sleep_for(milliseconds(500));  // the client's own pace
                send_text(fd, request);
                late_heads +=
                    read_until_closed(fd, std::chrono::seconds(10)).rfind("HTTP/1.1 200", 0) == 0;
                ::close(fd);
            }
        });
        for (int i = 0; i < 10; ++i) {
            const int fd = connect_from("127.0.0.1", m_port);
            send_text(fd, kept);
            read_one_reply(fd);
            std::this_thread::sleep_for(milliseconds(1000));  // the client's own pace
            send_text(fd, kept);
            second_requests +=
                read_until_closed(fd, std::chrono::seconds(10)).rfind("HTTP/1.1 200", 0) == 0;
            ::close(fd);
        }
        late.join();
        EXPECT_EQ(late_heads.load(), 10) << c.comment;
        EXPECT_EQ(second_requests.load(), 10) << c.comment;
    }
}

// Answers a host has read fast give it no say over whose answer is reset for room: once the
// writing room is full, a new answer resets one of that host's, not the answer of a client that
// reads at its own pace.
TEST_F(HttpdAnswersTest, FastReadersFromOneHostResetTheirOwnForRoom) {
    // So low that the readers' lead lasts the whole test.
    m_timing.answer_rate = 1024;
    constexpr std::size_t kLead = 64 * 1024;
    const std::string steady_file = m_large.substr(0, 64 * 1024);
    write_file(root() + "/steady.bin", steady_file);
    start_serving();
    // A client that reads its first bytes, stops while a stream of POSTs from another host is
    // answered (501, each needing a place), then reads the rest; its answer's body.
    const auto steady_body = [&] {
        const int fd = connect_from("127.0.0.1", m_port, 1);
        send_text(fd, "GET /steady.bin HTTP/1.1\r\nHost: box\r\n\r\n");
        std::string reply = http_test::read_until(
            fd, std::chrono::seconds(10), [](const std::string& got) { return got.size() > 4096; });
        for (int i = 0; i < 5; ++i) {
            const int post = connect_from("127.0.0.3", m_port);
            send_text(post, "POST /steady.bin HTTP/1.1\r\nHost: box\r\n\r\n");
            EXPECT_EQ(read_until_closed(post, std::chrono::seconds(10)).rfind("HTTP/1.1 501", 0),
                      0u)
                << "POST " << i;
            ::close(post);
        }
        reply += read_until_closed(fd, std::chrono::seconds(30));
        ::close(fd);
        return body_of(reply);
    };
    EXPECT_TRUE(steady_body() == steady_file) << "control";
    const Readers fast(m_port, chttpserver::kWritingRoom - 1, "GET /large.bin HTTP/1.1\r\n\r\n",
                       kLead, milliseconds(1), false, "127.0.0.2", kLead);
    // 63 leads through the smallest buffers can take a loaded machine longer than a server wait;
    // the readers are stuck only when none of them gets a byte for one.
    ASSERT_TRUE(while_progressing(
        [&] {
            return m_server.writing_connections() == chttpserver::kWritingRoom - 1 &&
                   fast.received_by_all() >= kLead;
        },
        [&] { return fast.total_read(); }, kServerWait))
        << fast.received_by_all() << " bytes the least of them has read";
    const std::string body = steady_body();
    EXPECT_TRUE(body == steady_file) << body.size() << " bytes";
}

// Out of descriptors, the accept thread makes room where it can and otherwise rests: it costs no
// more than the same connections without a limit, and GETs are answered as promptly.
TEST_F(HttpdAnswersTest, OutOfDescriptorsNeitherSpinsNorStopsTheRoomMaking) {
    struct Case {
        const char* comment;
        bool heads_complete;  // nothing held may be closed for room
    };
    const Case cases[] = {
        {"idle connections, which may be closed for room", false},
        {"complete heads waiting for held handlers, which may not", true},
    };
    m_seams.send_buffer_bytes = 0;
    allow_descriptors(2048);
    for (const Case& c : cases) {
        std::atomic<bool> hold{c.heads_complete};
        const auto measure = [&](unsigned fails_from) {
            m_seams.accept_fails_from = fails_from;
            m_server.stop();
            __httpdConfig config;
            config.cache_files = true;
            config.request_callback = [&](int socket, const sockaddr_storage&, const char* path,
                                          const char**, int, char*, char*) {
                if (std::string_view(path) != "/hold") {
                    return 0;
                }
                eventually([&] { return !hold.load(); }, std::chrono::seconds(60));
                http_200_echo(socket, "held");
                return 1;
            };
            m_server.set_seams(m_seams);
            const auto tasks_before = accept_thread_tasks();
            start(config);
            const std::string accept_task = accept_thread_added(tasks_before);
            EXPECT_FALSE(accept_task.empty());
            m_server.cache_string("index.html", "<p>hi</p>");
            std::vector<int> held;
            std::optional<Flood> flood;
            if (c.heads_complete) {
                for (int i = 0; i < 50; ++i) {
                    held.push_back(connect_loopback(m_port));
                    send_text(held.back(), "GET /hold HTTP/1.1\r\n\r\n");
                }
                EXPECT_TRUE(
                    eventually([&] { return m_server.pending_connections() > 0; }, kServerWait));
            } else {
                // A reopen each 5 ms at most, as many whichever server closes them: the accept
                // thread's CPU follows that pace unless it turns on its own.
                flood.emplace(m_port, 100, std::nullopt, "127.0.0.2", milliseconds(5));
                EXPECT_TRUE(eventually([&] { return flood->reopened() > 0; }, kServerWait));
            }
            testing::internal::CaptureStderr();
            const CpuWindow cpu(accept_task);
            if (!c.heads_complete) {
                ControlServer control(m_server, m_timing);
                EXPECT_TRUE(control.started()) << c.comment;
                control.server().cache_string("index.html", "<p>hi</p>");
                EXPECT_TRUE(gets_keep_pace(m_port, control.port(), "/index.html"))
                    << c.comment << ", accepts failing from " << fails_from;
            }
            // Of one core, while the GETs ran.
            const double cpu_share = cpu.share(std::chrono::seconds(2));
            hold = false;
            m_server.stop();
            const std::string logged = testing::internal::GetCapturedStderr();
            EXPECT_EQ(logged.find("[httpd-test][w]Out of file descriptors: ") != std::string::npos,
                      fails_from > 0)
                << c.comment << ": " << logged;
            for (const int fd : held) {
                ::close(fd);
            }
            hold = c.heads_complete;
            return cpu_share;
        };
        const double control = measure(0);
        const double limited = measure(40);
        EXPECT_LE(limited, control + 0.05)
            << c.comment << ": " << limited << " of a core against " << control;
    }
}

// Clients that keep sending after their last answer are closed once they have sent more than the
// bound, so that the accept thread does not read for them until the answer's deadline: it costs
// no more than as many lingering clients that send nothing.
TEST_F(HttpdAnswersTest, LingeringSendersAreClosedPastTheirBound) {
    // The connections linger for the whole test, as those of peers that never read their answers.
    m_timing.linger_after_empty = std::chrono::seconds(60);
    m_seams.send_buffer_bytes = 0;
    const auto tasks_before = accept_thread_tasks();
    start_serving();
    const std::string accept_task = accept_thread_added(tasks_before);
    ASSERT_FALSE(accept_task.empty());
    constexpr int kSenders = 4;
    // The accept thread's share of a core while the lingering clients send 64 KiB blocks, each
    // until the server closes it, or send nothing.
    const auto measure = [&](bool sending) {
        std::vector<int> fds;
        for (int i = 0; i < kSenders; ++i) {
            fds.push_back(connect_loopback(m_port));
            send_text(fds.back(), "GET /index.html HTTP/1.1\r\nConnection: close\r\n\r\n");
        }
        EXPECT_TRUE(
            eventually([&] { return m_server.lingering_connections() == kSenders; }, kServerWait));
        const CpuWindow cpu(accept_task);
        std::atomic<bool> stop{false};
        std::thread senders([&] {
            const std::string block(64 * 1024, 'x');
            std::vector<pollfd> open;
            for (const int fd : fds) {
                open.push_back({fd, POLLOUT, 0});
            }
            while (sending && !stop && !open.empty()) {
                ::poll(open.data(), open.size(), 5);
                std::erase_if(open, [&](const pollfd& p) {
                    const ssize_t sent =
                        ::send(p.fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    return sent < 0 && errno != EAGAIN;
                });
            }
        });
        const double share = cpu.share(std::chrono::seconds(2));
        if (sending) {
            EXPECT_TRUE(
                eventually([&] { return m_server.lingering_connections() == 0; }, kServerWait))
                << "senders still lingering";
        }
        stop = true;
        senders.join();
        for (const int fd : fds) {
            ::close(fd);
        }
        EXPECT_TRUE(eventually([&] { return m_server.lingering_connections() == 0; }, kServerWait));
        return share;
    };
    const double control = measure(false);
    const double senders = measure(true);
    EXPECT_LE(senders, control + 0.05) << senders << " of a core against " << control;
}

}  // namespace
