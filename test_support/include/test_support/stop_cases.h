// Checks that a blocking wait ends promptly on every way a stop request can reach it.

#pragma once

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "libcommon/stop_signal.h"

namespace stop_cases {

// Runs `wait(stop)`, a call that blocks far longer than a second unless `stop` ends it, once for
// each way a stop request reaches it, and checks that each run ends within a second. A wait on
// descriptors also ends on a signal handler's half of the outer request (flag and descriptor).
enum class WaitKind { condition, descriptor };

template <typename Wait>
void expect_stop_ends_wait(Wait wait, WaitKind kind) {
    using namespace std::chrono_literals;
    enum class Arrives { before, during, through_the_outer, outer_from_signal };
    const struct {
        Arrives arrives;
        const char* why;
    } cases[] = {
        {Arrives::before, "requested before the wait: it does not start"},
        {Arrives::during, "requested by another thread while the wait blocks"},
        {Arrives::through_the_outer, "the outer request, which this one follows"},
        {Arrives::outer_from_signal, "a signal handler's half of the outer request"},
    };
    for (const auto& c : cases) {
        if (c.arrives == Arrives::outer_from_signal && kind != WaitKind::descriptor) {
            continue;
        }
        kivo::libcommon::StopSignal outer;
        kivo::libcommon::StopSignal stop(&outer);
        if (c.arrives == Arrives::before) {
            stop.request();
        }
        std::thread stopper([&] {
            if (c.arrives != Arrives::before) {
                std::this_thread::sleep_for(100ms);
                if (c.arrives == Arrives::during) {
                    stop.request();
                } else if (c.arrives == Arrives::through_the_outer) {
                    outer.request();
                } else {
                    outer.request_from_signal();
                }
            }
        });
        const auto start = std::chrono::steady_clock::now();
        wait(stop);
        const auto took = std::chrono::steady_clock::now() - start;
        stopper.join();
        EXPECT_LT(took, 1s) << c.why;
    }
}

}  // namespace stop_cases
