#pragma once

#include <chrono>

namespace kivo::decoder::test_hooks {

// KIVOFEED_TEST_SECOND_MS (1 to 1000): how many milliseconds one second of the clock
// synchronisation and the main loop lasts, so process tests see their schedule in moments.
// Unset in normal runs: 1000.
std::chrono::milliseconds second_length();

}  // namespace kivo::decoder::test_hooks
