// The resident memory of the test's own process, for tests that bound what a server holds.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace test_support {

inline std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace test_support
