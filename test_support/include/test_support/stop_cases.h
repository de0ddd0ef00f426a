// Checks that a blocking wait ends promptly on every way a stop request can reach it.

#pragma once

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "libcommon/stop_signal.h"

namespace stop_cases {

// Runs `wait(stop)`, a call that blocks far longer than a few seconds unless `stop` ends it,
// once for each way a stop request can reach it. A wait on descriptors also ends on a signal
// handler's half of the outer request (flag and descriptor). The run with the request made
// before the call is the control: the call's own cost at the machine's present load. Each other
// run ends, from its request, within that and a margin.
enum class WaitKind { condition, descriptor };

template <typename Wait>
void expect_stop_ends_wait(Wait wait, WaitKind kind) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    constexpr auto kMargin = 2s;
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
    Clock::duration control{};
    for (const auto& c : cases) {
        if (c.arrives == Arrives::outer_from_signal && kind != WaitKind::descriptor) {
            continue;
        }
        kivo::libcommon::StopSignal outer;
        kivo::libcommon::StopSignal stop(&outer);
        const auto start = Clock::now();
        Clock::time_point requested = start;
        if (c.arrives == Arrives::before) {
            stop.request();
        }
        std::thread stopper([&] {
            if (c.arrives != Arrives::before) {
                std::this_thread::sleep_for(100ms);
                requested = Clock::now();
                if (c.arrives == Arrives::during) {
                    stop.request();
                } else if (c.arrives == Arrives::through_the_outer) {
                    outer.request();
                } else {
                    outer.request_from_signal();
                }
            }
        });
        wait(stop);
        const auto ended = Clock::now();
        stopper.join();
        if (c.arrives == Arrives::before) {
            control = ended - start;
        }
        EXPECT_LT(ended - requested, control + kMargin)
            << c.why << "; the call itself took " << std::chrono::duration<double>(control).count()
            << " s";
    }
}

}  // namespace stop_cases
