// Replaces a file's content so a reader sees the old file or the new one, never a mix.

#include "libdecode/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace kivo::file_io {

bool replace_file(const std::string& target, const void* data, std::size_t size,
                  const ReplaceOptions& options) {
    std::string temp = target + ".XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        return false;
    }
    const bool written = (!options.mode || ::fchmod(fd.get(), *options.mode) == 0) &&
                         write_all(fd.get(), data, size) &&
                         (!options.sync || ::fsync(fd.get()) == 0);
    if (!fd.close() || !written || std::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    if (options.sync) {
        // The rename itself must survive a power cut too.
        const std::filesystem::path parent = std::filesystem::path(target).parent_path();
        const UniqueFd dir(
            ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() >= 0) {
            ::fsync(dir.get());
        }
    }
    return true;
}

}  // namespace kivo::file_io
