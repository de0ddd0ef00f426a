// Waiting in tests for what another thread makes true, within a generous deadline.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// Whether `condition` holds within `limit`, looked at every `poll` (a condition that sends
// something each time it is asked may want a slower pace).
template <typename Condition>
bool eventually(Condition condition,
                std::chrono::steady_clock::duration limit = std::chrono::seconds(5),
                std::chrono::steady_clock::duration poll = std::chrono::milliseconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace test_support
