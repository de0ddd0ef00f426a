#include <sbs1tcp/process_control.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <libcommon/monitor.h>

namespace {

using namespace std::chrono_literals;

// A stop requested on another thread wakes the main thread's wait at once, not at its end.
TEST(ProcessControlTest, GlobalTerminateWakesTheWaitAndMarksTheShutdown) {
    ASSERT_TRUE(kivo::decoder::g_working.load());
    EXPECT_FALSE(kivo::decoder::wait_for_stop(10ms)) << "no stop asked for yet";

    const auto start = std::chrono::steady_clock::now();
    std::thread stopper([] {
        std::this_thread::sleep_for(50ms);
        kivo::decoder::global_terminate();
    });
    EXPECT_TRUE(kivo::decoder::wait_for_stop(5s));
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(Monitor::instance().impl.get("shutdown"), "yes");

    kivo::decoder::global_terminate();  // again: harmless
    EXPECT_TRUE(kivo::decoder::wait_for_stop(0ms));
}

}  // namespace
