// Opening a file of the document root so that what is read is what was checked.

#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "libdecode/file_io.h"

namespace libcommon_impl {

struct OpenedFile {
    enum class Refusal {
        none,
        not_found,  // 404
        forbidden,  // 403
        denied,     // 403: the server may not read it, or may not search a directory on its way
    };
    Refusal refusal = Refusal::none;
    kivo::file_io::UniqueFd file;  // open for reading, unless refused
    struct stat info {};
};

// open(2) with a path and flags; empty: open(2) itself.
using OpenFunction = std::function<int(const char* path, int flags)>;

// Opens `path` (links followed) without reading it, so neither a FIFO nor a device can hold or
// be touched by the open, and checks on that descriptor that it is a regular file whose real
// path lies beneath the real path of `root`; only then is that same file opened for reading.
// Both opens go through `open`.
OpenedFile open_beneath(const std::string& root, const std::string& path,
                        const OpenFunction& open = {});

}  // namespace libcommon_impl
