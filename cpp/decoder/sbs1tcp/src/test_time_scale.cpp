/*
 * Supplies the length of a second, which the environment can shorten but not lengthen.
 */
#include "test_time_scale.h"

#include <algorithm>
#include <cstdlib>

namespace kivo::decoder::test_hooks {

std::chrono::milliseconds second_length() {
    constexpr long kSecondMs = 1000;
    const char* text = std::getenv("KIVOFEED_TEST_SECOND_MS");
    if (text == nullptr) {
        return std::chrono::milliseconds(kSecondMs);
    }
    // The lower bound keeps a second from becoming zero: "0" or unreadable text gives 1 ms, and
    // 5000 gives 1000.
    return std::chrono::milliseconds(std::clamp(std::strtol(text, nullptr, 10), 1L, kSecondMs));
}

}  // namespace kivo::decoder::test_hooks
