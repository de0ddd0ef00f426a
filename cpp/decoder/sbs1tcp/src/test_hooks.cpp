/*
 * Turns two environment variables into a one-time restart request and a bounded pause, both
 * without effect while unset.
 */
#include "test_hooks.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace kivo::decoder::test_hooks {

bool take_restart_request() {
    constexpr const char* kName = "KIVOFEED_TEST_RESTART_ONCE";
    if (std::getenv(kName) == nullptr) {
        return false;
    }
    ::unsetenv(kName);
    return true;
}

void pause_in_stop() {
    constexpr long kMaxPauseMs = 5000;
    const char* text = std::getenv("KIVOFEED_TEST_STOP_PAUSE_MS");
    if (text == nullptr) {
        return;
    }
    // Negative numbers and text without a number give no pause; 9000 is cut to 5000.
    const long ms = std::clamp(std::strtol(text, nullptr, 10), 0L, kMaxPauseMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace kivo::decoder::test_hooks
