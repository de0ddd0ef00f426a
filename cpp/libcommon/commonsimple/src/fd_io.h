#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Descriptor reads and writes that ride out signals. Only plain system calls: safe between
// fork and exec too.
namespace libcommon_impl {

inline ssize_t read_retrying(int fd, char* buffer, std::size_t size) {
    ssize_t got;
    do {
        got = ::read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

// False when a write failed or wrote nothing.
inline bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return false;
        }
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

}  // namespace libcommon_impl
