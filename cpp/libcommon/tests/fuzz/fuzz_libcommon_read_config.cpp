// Feeds arbitrary bytes to the configuration loader as a file's content.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include <libcommon/options.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("kivo_config", MFD_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    // A short write skips the load, so the loader sees the whole input or nothing.
    if (::write(fd, data, size) == static_cast<ssize_t>(size)) {
        std::unordered_map<std::string, std::string> map;
        // The loader takes a path; opening the descriptor's /proc entry starts at offset 0,
        // although the write left `fd` at the end.
        libcommon_impl::read_config("/proc/self/fd/" + std::to_string(fd), map);
    }
    ::close(fd);
    return 0;
}
