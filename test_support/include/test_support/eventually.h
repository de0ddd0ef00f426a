// Waiting in tests for what another thread makes true, within a generous deadline.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// Whether `condition` holds within `limit`, looked at every millisecond.
template <typename Condition>
bool eventually(Condition condition,
                std::chrono::steady_clock::duration limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace test_support
