/*
 * Resolves configured paths and writes the process id file. resolve_path expands a leading tilde
 * from HOME, takes other relative paths from the program's own directory instead of the working
 * directory, and then makes the result canonical where it can.
 */
#include <sbs1tcp/process_files.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kivo::decoder {
namespace {

std::filesystem::path executable_directory() {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::current_path(error) : exe.parent_path();
}

std::string canonical_or_same(const std::string& path) {
    std::error_code error;
    const auto resolved = std::filesystem::canonical(path, error);
    // canonical fails for a path that does not exist, so a file yet to be created keeps the path
    // as it was built.
    return error ? path : resolved.string();
}

}  // namespace

std::string resolve_path(const std::string& path) {
    if (path.starts_with("~")) {
        const char* home = std::getenv("HOME");
        return canonical_or_same(std::string(home == nullptr ? "" : home) + path.substr(1));
    }
    if (!path.empty() && path.front() != '/') {
        const std::string_view relative =
            path.starts_with("./") ? std::string_view(path).substr(2) : std::string_view(path);
        return canonical_or_same((executable_directory() / relative).string());
    }
    return canonical_or_same(path);
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes counts as failure, as retrying it could loop forever.
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool write_pid_file(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the
    // link's target is not truncated.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = write_all(fd, std::to_string(::getpid()) + "\n");
    // close comes first in the condition so that the descriptor is released even after a failed
    // write.
    return ::close(fd) == 0 && written;
}

}  // namespace kivo::decoder
