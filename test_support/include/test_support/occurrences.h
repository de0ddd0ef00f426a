// Counting how often a line or phrase shows in captured output.

#pragma once

#include <cstddef>
#include <string_view>

namespace test_support {

// How many times `what` starts in `text`, overlapping ones included.
inline std::size_t occurrences(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace test_support
