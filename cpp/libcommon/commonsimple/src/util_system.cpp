// Stack dumps and the wall clock through the C library.

#include "libcommon/util_system.h"

#include <execinfo.h>
#include <sys/time.h>

#include <cstdio>

#include "libcommon/console_logger.h"

namespace util {

namespace {
// Two independent helpers: one writes up to twenty frames of the calling thread's stack to a named
// file, the other returns the current time in seconds as a double.
constexpr int kMaxFrames = 20;
}

bool dump_backtrace(const char* path) {
    std::FILE* file = std::fopen(path, "we");
    const int fd = file != nullptr ? ::fileno(file) : -1;
    bool written = false;
    if (fd <= 0) {
        std::perror("fopen");
        kivo::libcommon::error("dump_backtrace() - bad fd {} opening {}", fd, path);
        // Descriptor 0 counts as bad too; the stream is open then and must still be closed below,
        // so only a null one returns here.
        if (file == nullptr) {
            return false;
        }
    } else {
        void* frames[kMaxFrames];
        const int count = ::backtrace(frames, kMaxFrames);
        ::backtrace_symbols_fd(frames, count, fd);
        written = true;
    }
    if (std::fclose(file) != 0) {
        std::perror("fclose");
        kivo::libcommon::error("dump_backtrace() - error closing {}", path);
    }
    return written;
}

double gettimeofday() {
    timeval now{};
    if (::gettimeofday(&now, nullptr) != 0) {
        std::perror("util::gettimeofday()");
        return 0;
    }
    // For example, 5 seconds and 250000 microseconds give 5.25.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1000000.0;
}

}  // namespace util
