// The clock seam through which tarsk components read time for ages and intervals.

#pragma once

#include <chrono>
#include <functional>

namespace kivo::tarsk {

// Where a component reads the time for its ages and intervals; tests hand in a clock they move.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

}  // namespace kivo::tarsk
