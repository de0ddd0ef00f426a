// File handling that never leaks a descriptor nor leaves a half-written file.

#pragma once

// Descriptor ownership, whole writes and replace-by-rename: the file plumbing every library shares.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::file_io {

// Owns a descriptor; closes it with its owner unless released or closed first.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }
    // Closes now and reports whether the close (the last chance to see a write error) worked.
    bool close() {
        const int fd = release();
        return fd >= 0 && ::close(fd) == 0;
    }

private:
    int m_fd = -1;
};

// Only plain system calls in these two: safe between fork and exec too.
inline ssize_t read_retrying(int fd, char* buffer, std::size_t size) {
    ssize_t got;
    do {
        got = ::read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

// Writes all of the bytes, riding out signals and short writes; false when a write failed or
// wrote nothing.
inline bool write_all(int fd, const void* data, std::size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t done = ::write(fd, next, size);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return false;
        }
        next += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

inline bool write_all(int fd, std::string_view text) {
    return write_all(fd, text.data(), text.size());
}

// How replace_file makes the new file.
struct ReplaceOptions {
    std::optional<mode_t> mode;  // set on the new file; unset keeps mkostemp's 0600
    // Syncs the file before the rename and the directory after it, so the new content survives
    // a power cut; a file that may be lost (one in /tmp) need not pay for it.
    bool sync = false;
};

// Writes the bytes to a temporary file beside target and renames it over target: a failed or
// interrupted save keeps the previous file, and the exclusive create never follows a planted
// link. False on any failure, with the temporary file removed.
bool replace_file(const std::string& target, const void* data, std::size_t size,
                  const ReplaceOptions& options);

}  // namespace kivo::file_io
