// Small GETs sent one after another beside what a test does, and a second server to send the
// same GETs to: a test counts answers within a window of its own rather than timing one, so that
// what it measures holds at whatever load the machine has.

#pragma once

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "httpd_fixture.h"

namespace httpd_gets_alongside {

using Clock = std::chrono::steady_clock;

// Small GETs that may be answered between an answer's bound and the cut of a reader too slow for
// it, as the GETs' own thread sees the cut: those of the moment the cut takes to be made. A cut
// made a fifth of a second late lets hundreds through, and load delays the cut and the GETs alike.
inline constexpr std::size_t kAnswersPastABound = 50;

// GETs of `path`, each on a connection of its own, from a thread of their own until stopped.
// Between its GETs the thread also looks at the `watched` descriptors (kept open by the caller
// until `stop`) for a close or a reset: a cut it sees so has let through only the GETs answered
// before it, however long a loaded machine takes to wake the test's own reader.
class GetsAlongside {
public:
    GetsAlongside(std::uint16_t port, const std::string& path, std::vector<int> watched = {})
        : m_port(port),
          m_request("GET " + path + " HTTP/1.1\r\nHost: box\r\n\r\n"),
          m_watched(std::move(watched)),
          m_cuts(m_watched.size()) {
        m_thread = std::thread([this] { run(); });
    }
    ~GetsAlongside() { stop(); }
    GetsAlongside(const GetsAlongside&) = delete;
    GetsAlongside& operator=(const GetsAlongside&) = delete;

    // The GET under way is finished first.
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    std::size_t answered() const { return m_answered.load(); }
    std::size_t unanswered() const { return m_unanswered.load(); }
    // The answers that ended after `from` and before `to`.
    std::size_t answered_between(Clock::time_point from, Clock::time_point to) const {
        const std::lock_guard lock(m_mutex);
        return static_cast<std::size_t>(
            std::count_if(m_ends.begin(), m_ends.end(),
                          [&](Clock::time_point end) { return from < end && end < to; }));
    }
    // When this thread first saw `watched[i]` closed or reset.
    std::optional<Clock::time_point> cut_seen(std::size_t i) const {
        const std::lock_guard lock(m_mutex);
        return m_cuts.at(i);
    }

private:
    void note_cuts() {
        const std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i < m_watched.size(); ++i) {
            pollfd p{m_watched[i], POLLRDHUP, 0};
            if (!m_cuts[i] && ::poll(&p, 1, 0) > 0 &&
                (p.revents & (POLLRDHUP | POLLERR | POLLHUP)) != 0) {
                m_cuts[i] = Clock::now();
            }
        }
    }

    void run() {
        while (!m_stop) {
            note_cuts();
            const int fd = http_test::connect_loopback(m_port);
            if (fd < 0) {
                ++m_unanswered;
                return;
            }
            http_test::send_text(fd, m_request);
            const bool ok = http_test::read_until_closed(fd, std::chrono::seconds(10))
                                .rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
            ::close(fd);
            if (!ok) {
                ++m_unanswered;
                continue;
            }
            {
                const std::lock_guard lock(m_mutex);
                m_ends.push_back(Clock::now());
            }
            ++m_answered;
        }
    }

    std::uint16_t m_port;
    std::string m_request;
    mutable std::mutex m_mutex;
    std::vector<Clock::time_point> m_ends;
    std::vector<int> m_watched;
    std::vector<std::optional<Clock::time_point>> m_cuts;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_answered{0};
    std::atomic<std::size_t> m_unanswered{0};
    std::thread m_thread;
};

// A second server configured as `like`, on a port of its own, with nothing else to do: the
// control of what the same GETs cost on the server under test, measured beside it.
class ControlServer {
public:
    ControlServer(const chttpserver& like, const HttpServerTiming& timing,
                  const HttpServerSeams& seams = {}) {
        __httpdConfig config = like.config();
        config.listen_address = http_test::loopback_address(0);
        config.log_prefix = "[httpd-control]";
        m_server.init(config);
        m_server.set_timing(timing);
        m_server.set_seams(seams);
        m_started = m_server.start(2) == 2 &&
                    eventually([this] { return m_server.listening_port() != 0; }, kServerWait);
    }
    ~ControlServer() { m_server.stop(); }
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    bool started() const { return m_started; }
    chttpserver& server() { return m_server; }
    std::uint16_t port() const { return m_server.listening_port(); }

private:
    chttpserver m_server;
    bool m_started = false;
};

// Ten GETs that take no longer together than this many of the same GETs to a server that nothing
// holds, sent beside them: GETs held for a deadline or a place take tens of thousands, and load
// slows both alike.
inline constexpr std::size_t kMostControlAnswers = 2000;

// Whether `count` GETs of `path` to the server on `tested`, one after another, are each answered
// while the same GETs to `control`, sent beside them from a thread of their own, are answered at
// most `most` times in all.
inline ::testing::AssertionResult gets_keep_pace(std::uint16_t tested, std::uint16_t control,
                                                 const std::string& path,
                                                 std::size_t most = kMostControlAnswers,
                                                 int count = 10) {
    GetsAlongside control_gets(control, path);
    if (!eventually([&] { return control_gets.answered() > 0; }, kServerWait)) {
        return ::testing::AssertionFailure() << "the control answered nothing";
    }
    const std::size_t before = control_gets.answered();
    for (int i = 0; i < count; ++i) {
        const int fd = http_test::connect_loopback(tested);
        http_test::send_text(fd, "GET " + path + " HTTP/1.1\r\nHost: box\r\n\r\n");
        const std::string reply = http_test::read_until_closed(fd, std::chrono::seconds(10));
        ::close(fd);
        if (reply.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) {
            return ::testing::AssertionFailure() << "GET " << i << " unanswered";
        }
    }
    const std::size_t beside = control_gets.answered() - before;
    control_gets.stop();
    if (control_gets.unanswered() > 0) {
        return ::testing::AssertionFailure()
               << "the control left " << control_gets.unanswered() << " unanswered";
    }
    if (beside > most) {
        return ::testing::AssertionFailure() << count << " GETs took the time of " << beside
                                             << " of the control's (at most " << most << ")";
    }
    return ::testing::AssertionSuccess()
           << count << " GETs took the time of " << beside << " of the control's";
}

}  // namespace httpd_gets_alongside

using httpd_gets_alongside::ControlServer;
using httpd_gets_alongside::gets_keep_pace;
using httpd_gets_alongside::GetsAlongside;
using httpd_gets_alongside::kAnswersPastABound;
using httpd_gets_alongside::kMostControlAnswers;
