// The file system as the raw recording sees it, replaceable so tests can fill a disk.

#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kivo::decoder {

// Empty members use the real file system.
struct RecordingDisk {
    // The size of the file system holding the folder (0: it reports none) and the bytes
    // available to the program on it; nothing when it cannot be asked.
    std::function<std::optional<std::filesystem::space_info>(const std::string& folder)> space;
    // As write(2).
    std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
};

}  // namespace kivo::decoder
