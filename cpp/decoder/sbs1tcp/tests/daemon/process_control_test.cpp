// The process control: a global terminate waking the main thread, the own executable's path.

#include <sbs1tcp/daemon/process_control.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <libcommon/monitor.h>

namespace {

using namespace std::chrono_literals;

// A stop requested on another thread wakes the main thread's wait at once, not at its end: a
// wait of a minute ends long before half of it has gone.
TEST(ProcessControlTest, GlobalTerminateWakesTheWaitAndMarksTheShutdown) {
    ASSERT_TRUE(kivo::decoder::g_working.load());
    EXPECT_FALSE(kivo::decoder::wait_for_stop(10ms)) << "no stop asked for yet";

    constexpr auto kWait = 60s;
    const auto start = std::chrono::steady_clock::now();
    std::thread stopper([] {
        std::this_thread::sleep_for(50ms);
        kivo::decoder::global_terminate();
    });
    EXPECT_TRUE(kivo::decoder::wait_for_stop(kWait));
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_LT(took, kWait / 2);
    EXPECT_EQ(Monitor::instance().impl.get("shutdown"), "yes");

    kivo::decoder::global_terminate();  // again: harmless
    EXPECT_TRUE(kivo::decoder::wait_for_stop(0ms));
}

// What the restart executes: the file /proc/self/exe points to, unless it is gone.
TEST(ProcessControlTest, OwnExecutablePathIsTheLinksTargetWhileTheFileIsThere) {
    struct Case {
        const char* why;
        std::string link;  // the link's text; empty: the link cannot be read
        std::string expected;
    } const cases[] = {
        {"the installed program", "/usr/bin/kivofeed", "/usr/bin/kivofeed"},
        {"a blank in the path", "/opt/kivo feed/kivofeed", "/opt/kivo feed/kivofeed"},
        {"replaced by an upgrade or removed", "/usr/bin/kivofeed (deleted)", ""},
        {"unreadable", "", ""},
        {"longer than a path can be", "/" + std::string(5000, 'a'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::string asked;
        const auto fake = [&](const char* path, char* buffer, std::size_t size) -> ssize_t {
            asked = path;
            if (c.link.empty()) {
                return -1;
            }
            // As readlink: cut to the buffer, no terminating NUL.
            const std::size_t length = std::min(size, c.link.size());
            std::memcpy(buffer, c.link.data(), length);
            return static_cast<ssize_t>(length);
        };
        EXPECT_EQ(kivo::decoder::own_executable_path(fake), c.expected);
        EXPECT_EQ(asked, "/proc/self/exe");
    }
    EXPECT_FALSE(kivo::decoder::own_executable_path().empty()) << "this test program's own file";
}

}  // namespace
