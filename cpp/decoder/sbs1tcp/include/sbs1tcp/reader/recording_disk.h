// The file system as the raw recording sees it, replaceable so tests can fill a disk.

#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kivo::decoder {

// Empty members use the real file system.
struct RecordingDisk {
    // Bytes available to the program on the file system holding the folder; nothing when it
    // cannot be asked.
    std::function<std::optional<std::uint64_t>(const std::string& folder)> available_bytes;
    // As write(2).
    std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
};

}  // namespace kivo::decoder
