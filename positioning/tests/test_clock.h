// A steady clock the GPS tests move by hand.

#pragma once

#include <chrono>
#include <functional>

namespace kivo::positioning::testing {

// A steady clock that moves only when told to.
struct FakeSteadyClock {
    std::chrono::steady_clock::time_point now =
        std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);

    std::function<std::chrono::steady_clock::time_point()> fn() {
        return [this] { return now; };
    }
    void advance(std::chrono::steady_clock::duration d) { now += d; }
};

}  // namespace kivo::positioning::testing
