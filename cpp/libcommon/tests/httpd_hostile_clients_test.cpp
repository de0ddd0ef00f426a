// The embedded HTTP server against hostile clients: floods of silent and trickling connections,
// and readers too slow for a large answer.

#include <gtest/gtest.h>
#include <libcommon/chttpserver.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "httpd_flood.h"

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

// Legitimate GETs are answered within the time they take without the flood plus a second, while
// the accept thread's room is kept full of connections that never complete a head.
TEST_F(HttpdHostileClientsTest, RequestsAreAnsweredThroughAFlood) {
    struct Case {
        const char* comment;
        std::size_t connections;
        std::optional<milliseconds> trickle;
    };
    const Case cases[] = {
        {"connections that send nothing, far more than the room", 500, std::nullopt},
        // One byte each tenth of the head deadline, as one a second is to 10 s.
        {"connections that trickle header bytes, as many as the room", chttpserver::kPendingRoom,
         milliseconds(50)},
    };
    allow_descriptors(2048);
    start_serving();
    for (const Case& c : cases) {
        Clock::duration control{0};
        for (int i = 0; i < 10; ++i) {
            const auto took = timed_get("/index.html");
            ASSERT_TRUE(took) << c.comment << ": control";
            control = std::max(control, *took);
        }
        const Flood flood(m_port, c.connections, c.trickle);
        ASSERT_TRUE(eventually([&] { return under_way(flood, m_server); }, kServerWait))
            << c.comment;
        const std::size_t reopened = flood.reopened();
        for (int i = 0; i < 10; ++i) {
            const auto took = timed_get("/index.html");
            ASSERT_TRUE(took) << c.comment << ": request " << i << " unanswered";
            EXPECT_LE(*took, control + std::chrono::seconds(1))
                << c.comment << ": request " << i << " took "
                << std::chrono::duration_cast<milliseconds>(*took).count() << " ms against "
                << std::chrono::duration_cast<milliseconds>(control).count() << " ms";
        }
        EXPECT_TRUE(eventually([&] { return flood.reopened() > reopened; }, kServerWait))
            << c.comment << ": the server closed flood connections meanwhile";
    }
}

// A reader too slow for its answer is cut off once the answer has taken its bound: no sooner,
// and before the bound plus the time the same answer takes a fast reader.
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
        const auto control = timed_get(c.path);
        ASSERT_TRUE(control) << c.comment << ": control";

        const int slow = connect_loopback(m_port);
        const int small = 4096;
        ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const auto begun = Clock::now();
        send_text(slow, std::string("GET ") + c.path + " HTTP/1.1\r\nH: v\r\n\r\n");
        std::size_t received = 0;
        bool closed = false;
        // About 20 KiB/s, so that the default bound would hold the reader for minutes.
        while (!closed && Clock::now() - begun < std::chrono::seconds(20)) {
            pollfd p{slow, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char piece[1024];
                const ssize_t got = ::recv(slow, piece, sizeof piece, 0);
                closed = got <= 0 || (p.revents & (POLLERR | POLLHUP)) != 0;
                received += got > 0 ? static_cast<std::size_t>(got) : 0;
            }
            std::this_thread::sleep_for(milliseconds(50));
        }
        const auto took = Clock::now() - begun;
        ::close(slow);
        EXPECT_TRUE(closed) << c.comment;
        EXPECT_LT(received, kLarge) << c.comment;
        EXPECT_GE(took, c.bound) << c.comment;
        // The margin covers the reader's own pace of looking.
        EXPECT_LT(took, c.bound + *control + milliseconds(500))
            << c.comment << ": " << std::chrono::duration_cast<milliseconds>(took).count()
            << " ms, control " << std::chrono::duration_cast<milliseconds>(*control).count()
            << " ms";
    }
}

}  // namespace
