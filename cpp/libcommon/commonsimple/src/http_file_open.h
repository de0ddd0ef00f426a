// Opening a file of the document root so that what is read is what was checked.

#pragma once

#include <sys/stat.h>

#include <string>

#include "libdecode/file_io.h"

namespace libcommon_impl {

struct OpenedFile {
    enum class Refusal {
        none,
        not_found,  // 404
        forbidden,  // 403
    };
    Refusal refusal = Refusal::none;
    kivo::file_io::UniqueFd file;  // open for reading, unless refused
    struct stat info {};
};

// Opens `path` (links followed) without reading it, so neither a FIFO nor a device can hold or
// be touched by the open, and checks on that descriptor that it is a regular file whose real
// path lies beneath the real path of `root`; only then is that same file opened for reading.
OpenedFile open_beneath(const std::string& root, const std::string& path);

}  // namespace libcommon_impl
