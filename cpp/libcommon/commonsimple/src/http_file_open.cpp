// Opening a file of the document root so that what is read is what was checked.
#include "http_file_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

namespace libcommon_impl {

namespace {

using kivo::file_io::UniqueFd;

std::string descriptor_link(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Where the descriptor leads: the path the kernel holds for it, not one read again from the
// file system.
std::optional<std::string> real_path_of(int fd) {
    std::array<char, PATH_MAX> buffer{};
    const ssize_t length = ::readlink(descriptor_link(fd).c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        return std::nullopt;
    }
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

bool beneath(const std::string& root, const std::string& path) {
    std::array<char, PATH_MAX> buffer{};
    if (::realpath(root.c_str(), buffer.data()) == nullptr) {
        return false;
    }
    const std::string real_root(buffer.data());
    // A root that resolves to "/" would serve every file of the system.
    if (real_root == "/") {
        return false;
    }
    return path.size() > real_root.size() && path.compare(0, real_root.size(), real_root) == 0 &&
           path[real_root.size()] == '/';
}

OpenedFile refused(OpenedFile::Refusal why) {
    OpenedFile result;
    result.refusal = why;
    return result;
}

// A failure for permission is the file's owner's choice, not the file's absence.
OpenedFile refused_open() {
    const bool denied = errno == EACCES || errno == EPERM;
    return refused(denied ? OpenedFile::Refusal::denied : OpenedFile::Refusal::not_found);
}

int open_with(const OpenFunction& open, const char* path, int flags) {
    return open ? open(path, flags) : ::open(path, flags);
}

}  // namespace

OpenedFile open_beneath(const std::string& root, const std::string& path,
                        const OpenFunction& open) {
    const UniqueFd place(open_with(open, path.c_str(), O_PATH | O_CLOEXEC));
    if (place.get() < 0) {
        return refused_open();
    }
    OpenedFile result;
    if (::fstat(place.get(), &result.info) != 0 || !S_ISREG(result.info.st_mode)) {
        return refused(OpenedFile::Refusal::forbidden);
    }
    const auto real_path = real_path_of(place.get());
    if (!real_path || !beneath(root, *real_path)) {
        return refused(OpenedFile::Refusal::forbidden);
    }
    // The magic link reopens the very file checked above, wherever its name leads by now.
    result.file.reset(
        open_with(open, descriptor_link(place.get()).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (result.file.get() < 0) {
        return refused_open();
    }
    return result;
}

}  // namespace libcommon_impl
