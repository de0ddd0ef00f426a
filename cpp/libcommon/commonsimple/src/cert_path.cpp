// Finds the system's CA bundle among the known candidates.

#include "libcommon/cert_path.h"

#include <fcntl.h>
#include <unistd.h>

namespace util {

std::string get_cert_system_path() {
    return get_cert_system_path(kCertSystemCandidates);
}

std::string get_cert_system_path(std::span<const std::string_view> candidates) {
    for (const std::string_view candidate : candidates) {
        const std::string path(candidate);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
    }
    return {};
}

}  // namespace util
