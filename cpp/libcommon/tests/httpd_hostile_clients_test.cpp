// The embedded HTTP server against hostile clients: floods of silent and trickling connections,
// and readers too slow for a large answer.

#include <gtest/gtest.h>
#include <libcommon/chttpserver.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "httpd_flood.h"
#include "httpd_gets_alongside.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class HttpdHostileClientsTest : public HttpdFixture {
protected:
    void start_serving() {
        __httpdConfig config;
        config.cache_files = true;
        config.request_callback = [](int socket, const sockaddr_storage&, const char* path,
                                     const char**, int, char*, char*) {
            if (std::string_view(path) != "/echo") {
                return 0;
            }
            http_200_echo(socket, std::string(kLarge, 'e'));
            return 1;
        };
        start(config);
        m_server.cache_string("index.html", "<p>hi</p>");
        m_server.cache_string("big.bin", std::string(kLarge, 'b'));
    }

    static constexpr std::size_t kLarge = 8 * 1024 * 1024;
};

// Legitimate GETs keep pace with the same GETs to a server without the flood, sent beside them,
// while the accept thread's room is kept full of connections that never complete a head.
TEST_F(HttpdHostileClientsTest, RequestsAreAnsweredThroughAFlood) {
    struct Case {
        const char* comment;
        std::size_t connections;
        std::optional<milliseconds> trickle;
        std::size_t most_control_answers;  // during the ten GETs
    };
    const Case cases[] = {
        // A flood that reconnects as fast as it is closed keeps the listen queue full: a GET
        // waits there for each connection ahead of it to be accepted and closed for room, the
        // time of hundreds of the control's answers (5,500 seen for the ten).
        {"connections that send nothing, far more than the room", 500, std::nullopt, 20000},
        // One byte each tenth of the head deadline, as one a second is to 10 s.
        {"connections that trickle header bytes, as many as the room", chttpserver::kPendingRoom,
         milliseconds(50), kMostControlAnswers},
    };
    allow_descriptors(2048);
    start_serving();
    ControlServer control(m_server, m_timing);
    ASSERT_TRUE(control.started());
    control.server().cache_string("index.html", "<p>hi</p>");
    for (const Case& c : cases) {
        const Flood flood(m_port, c.connections, c.trickle);
        ASSERT_TRUE(eventually([&] { return under_way(flood, m_server); }, kServerWait))
            << c.comment;
        const std::size_t reopened = flood.reopened();
        EXPECT_TRUE(gets_keep_pace(m_port, control.port(), "/index.html", c.most_control_answers))
            << c.comment;
        EXPECT_TRUE(eventually([&] { return flood.reopened() > reopened; }, kServerWait))
            << c.comment << ": the server closed flood connections meanwhile";
    }
}

// A reader too slow for its answer is cut off once the answer has taken its bound: no sooner, and
// before more than a few of the small GETs sent beside it meanwhile are answered.
TEST_F(HttpdHostileClientsTest, SlowReaderIsCutOffAtTheAnswersBound) {
    struct Case {
        const char* comment;
        const char* path;
        milliseconds least;
        std::uint64_t rate;
        milliseconds bound;
    };
    const Case cases[] = {
        {"a cached file within the least time", "/big.bin", milliseconds(1000), 1ull << 30,
         milliseconds(1000)},
        {"the answer's size at the rate, where that is longer", "/big.bin", milliseconds(300),
         kLarge * 2 / 3, milliseconds(1500)},
        {"the callback's own answer", "/echo", milliseconds(1000), 1ull << 30, milliseconds(1000)},
    };
    for (const Case& c : cases) {
        m_server.stop();
        m_timing.answer_time = c.least;
        m_timing.answer_rate = c.rate;
        start_serving();
        ASSERT_TRUE(timed_get(c.path)) << c.comment << ": a fast reader";

        const int slow = connect_loopback(m_port);
        const int small = 4096;
        ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        GetsAlongside gets(m_port, "/index.html", {slow});
        const auto begun = Clock::now();
        send_text(slow, std::string("GET ") + c.path + " HTTP/1.1\r\nH: v\r\n\r\n");
        std::size_t received = 0;
        bool closed = false;
        std::optional<Clock::time_point> first_bytes;
        // About 20 KiB/s, so that the default bound would hold the reader for minutes; between
        // its reads it looks for the cut, and at first for the answer's first bytes, which its
        // bound runs from, so that it sees each when it comes.
        auto next_read = begun;
        while (!closed && Clock::now() - begun < std::chrono::seconds(20)) {
            pollfd p{slow, static_cast<short>(first_bytes ? POLLRDHUP : POLLIN | POLLRDHUP), 0};
            const auto wait = std::chrono::ceil<milliseconds>(next_read - Clock::now());
            ::poll(&p, 1, static_cast<int>(std::max(wait.count(), milliseconds::rep{0})));
            closed = (p.revents & (POLLRDHUP | POLLERR | POLLHUP)) != 0;
            if (!first_bytes && (p.revents & POLLIN) != 0) {
                first_bytes = Clock::now();
            }
            if (!closed && Clock::now() >= next_read) {
                next_read += milliseconds(50);
                char piece[1024];
                const ssize_t got = ::recv(slow, piece, sizeof piece, MSG_DONTWAIT);
                closed = got == 0 || (got < 0 && errno != EAGAIN);
                received += got > 0 ? static_cast<std::size_t>(got) : 0;
            }
        }
        const auto cut = Clock::now();
        EXPECT_TRUE(closed) << c.comment;
        EXPECT_LT(received, kLarge) << c.comment;
        EXPECT_GE(cut - begun, c.bound) << c.comment;
        ASSERT_TRUE(first_bytes) << c.comment;
        ASSERT_TRUE(eventually([&] { return gets.cut_seen(0).has_value(); }, kServerWait))
            << c.comment;
        const std::size_t past_bound =
            gets.answered_between(*first_bytes + c.bound, *gets.cut_seen(0));
        EXPECT_LE(past_bound, kAnswersPastABound)
            << c.comment << ": " << past_bound << " GETs answered past the bound, "
            << std::chrono::duration_cast<milliseconds>(cut - begun).count() << " ms";
        gets.stop();
        ::close(slow);
        EXPECT_EQ(gets.unanswered(), 0u) << c.comment;
    }
}

}  // namespace
