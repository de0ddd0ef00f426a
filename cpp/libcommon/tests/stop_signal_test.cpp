// The stop requests of a chain, their reset and the waits on them.

#include "libcommon/stop_signal.h"

#include <poll.h>

#include <array>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace {

using kivo::libcommon::StopSignal;

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST(StopSignal, AFollowingRequestSeesTheOuterOne) {
    StopSignal outer;
    StopSignal inner(&outer);
    EXPECT_FALSE(inner.requested());

    // What a signal handler does: the flags and the outer descriptor only.
    outer.request_from_signal();
    EXPECT_TRUE(inner.requested());
    EXPECT_TRUE(readable(outer.fd()));
    EXPECT_FALSE(readable(inner.fd())) << "reached only through the outer descriptor";
    std::array<int, StopSignal::kMaxChain> fds{};
    ASSERT_EQ(inner.chain_fds(fds), 2u);
    EXPECT_EQ(fds[0], inner.fd());
    EXPECT_EQ(fds[1], outer.fd());

    // The thread that completes the request reaches the following one too.
    outer.request();
    EXPECT_TRUE(readable(inner.fd()));

    inner.reset();
    EXPECT_FALSE(readable(inner.fd()));
    EXPECT_TRUE(inner.requested()) << "a reset clears only its own request";
    EXPECT_EQ(outer.outer(), nullptr);
}

TEST(StopSignal, OwnRequestAndResetLeaveTheOuterAlone) {
    StopSignal outer;
    StopSignal inner(&outer);
    inner.request();
    EXPECT_TRUE(inner.requested());
    EXPECT_FALSE(outer.requested());
    inner.reset();
    EXPECT_FALSE(inner.requested());
}

TEST(StopSignal, ChainIsBounded) {
    StopSignal a;
    StopSignal b(&a);
    StopSignal c(&b);
    StopSignal d(&c);
    EXPECT_THROW(StopSignal e(&d), std::invalid_argument);
}

TEST(StopSignal, WaitForEndsOnTheTimeOrOnARequestOfTheChain) {
    StopSignal outer;
    const StopSignal inner(&outer);
    EXPECT_FALSE(inner.wait_for(std::chrono::milliseconds(20)));

    // A signal handler's half of a request on the outer one ends a long pause at once.
    const auto start = std::chrono::steady_clock::now();
    std::thread requester([&outer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        outer.request_from_signal();
    });
    EXPECT_TRUE(inner.wait_for(std::chrono::seconds(20)));
    requester.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
