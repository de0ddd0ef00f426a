// Whole-file reads, the program's own paths, safe opens, pid files, moves and dump paths.

#include "libcommon/util_file.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "libcommon/console_logger.h"
#include "libcommon/options.h"
#include "libdecode/file_io.h"

namespace util {

namespace {

using kivo::file_io::read_retrying;
using kivo::file_io::UniqueFd;
using kivo::file_io::write_all;

// Reads whole files, resolves paths against the home or program directory, opens files only if
// they are regular, writes pid files, moves files and picks dump paths. The opening functions lead
// to open_regular_file_at, which checks the descriptor it has opened before truncating or handing
// it over; write_pid depends on that. Path resolution relies on the program's first argument held
// in ArgsData, so that must be set before relative paths are resolved. Failures come back as
// return values, with errno or a log line giving the cause in many cases.
constexpr std::size_t kPathBuffer = 4096;
constexpr std::size_t kLoadPiece = 1024;
constexpr std::size_t kCopyPiece = 64 * 1024;

std::string first_argument() {
    const auto& args = libcommon_impl::ArgsData::instance();
    if (args.argc > 0 && args.argv != nullptr && args.argv[0] != nullptr) {
        return std::string(args.argv[0]).substr(0, kPathBuffer);
    }
    return {};
}

// Picks the base directory from the start of the path: "~" means HOME, "./" the directory of the
// program and not the working directory, a leading "/" or other "." goes through the system's
// realpath, and a bare name is put beside the program. A missing or empty HOME gives an empty
// result.
std::string resolve_path(const std::string& path, bool home_allowed) {
    if (home_allowed && path.starts_with("~")) {
        const char* home = ::getenv("HOME");
        if (home == nullptr || *home == '\0') {
            return {};
        }
        const std::string base = home;
        std::string rest = path.substr(1);
        if (rest.starts_with("/")) {
            rest.erase(0, 1);
        }
        std::string joined = base.ends_with("/") ? base + rest : base + "/" + rest;
        joined.resize(std::min(joined.size(), kPathBuffer - 1));
        // A HOME that itself begins with "~" must not recurse without end.
        return resolve_path(joined, false);
    }
    if (path.starts_with("./")) {
        const std::string program = first_argument();
        std::string directory;
        // Searches backwards for the last separator. With the program /opt/app/tool, "./cfg"
        // becomes "/opt/app" plus "/cfg".
        for (std::size_t at = program.size(); at > 1; --at) {
            if (program[at - 1] == '/' || program[at - 1] == '\\') {
                directory = program.substr(0, at - 1);
                break;
            }
        }
        return directory + path.substr(1);
    }
    if (path.starts_with("/") || path.starts_with(".")) {
        char canonical[PATH_MAX + 1];
        // The system's realpath fails for a path that does not exist, for example a file yet to be
        // created, so the path is then returned as given.
        if (::realpath(path.c_str(), canonical) != nullptr) {
            return canonical;
        }
        return path;
    }
    // dirname may modify its argument, so it works on a local, writable copy. With an empty
    // program name it returns ".".
    std::string program = first_argument();
    return std::string(::dirname(program.data())) + "/" + path;
}

// perror reads errno, so this must run straight after the failed call, before anything else can
// change it.
void report(bool verbose, const char* what) {
    if (verbose) {
        std::perror(what);
    }
}

}  // namespace

// An unopenable file and an empty one both give an empty string, and a read error part way returns
// what was read so far. The hint sets the reservation and the piece size, not a limit: reading
// goes on to the end of the file.
std::string load_file(const std::string& path, std::optional<unsigned int> size_hint) {
    std::string result;
    if (size_hint) {
        result.reserve(*size_hint);
    }
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return result;
    }
    const std::size_t piece_size =
        size_hint ? std::min<std::size_t>(*size_hint, kLoadPiece) : kLoadPiece;
    // A hint of 0 ends here, because a zero-length read returns 0 and could not be told from the
    // end of the file.
    if (piece_size == 0) {
        return result;
    }
    // read(2) rather than a stream's readsome: files of unknown size (procfs) read in full too.
    std::vector<char> piece(piece_size);
    for (;;) {
        const ssize_t got = read_retrying(file.get(), piece.data(), piece.size());
        if (got <= 0) {
            break;
        }
        result.append(piece.data(), static_cast<std::size_t>(got));
    }
    return result;
}

std::string realpath(const char* path) {
    return resolve_path(path != nullptr ? path : "", true);
}

int open_regular_file(const char* path, int flags, mode_t mode) {
    return open_regular_file_at(AT_FDCWD, path, flags, mode, path);
}

int open_regular_file_at(int dir_fd, const char* name, int flags, mode_t mode,
                         const std::string& shown) {
    // O_TRUNC is held back so that nothing is emptied before its type is known. O_NOFOLLOW refuses
    // a symbolic link as the last path component, and O_NONBLOCK keeps the open from waiting on a
    // FIFO with no peer.
    const int open_flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    UniqueFd file(::openat(dir_fd, name, open_flags, mode));
    struct stat info {};
    if (file.get() < 0) {
        // A link fails with ELOOP, a FIFO without a reader opened for writing with ENXIO.
        const int error = errno;
        if (::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode)) {
            kivo::libcommon::error(
                "{} is {}, not opened", shown,
                S_ISLNK(info.st_mode) ? "a symbolic link" : "not a regular file");
        }
        // The lookup and the logging above can change errno, so the caller gets back the value
        // from the failed open.
        errno = error;
        return -1;
    }
    // Examines the open descriptor and not the name, so the answer holds for this very file even
    // if the name is replaced meanwhile.
    if (::fstat(file.get(), &info) != 0) {
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        kivo::libcommon::error("{} is not a regular file, not opened", shown);
        errno = EINVAL;
        return -1;
    }
    // Non-blocking mode was needed only for the open and is cleared again, even if the caller
    // asked for it. The postponed truncation comes last, once the file is known to be regular.
    const int status = ::fcntl(file.get(), F_GETFL);
    if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0 ||
        ((flags & O_TRUNC) != 0 && ::ftruncate(file.get(), 0) != 0)) {
        return -1;
    }
    // Ownership passes to the caller, who must close the descriptor.
    return file.release();
}

bool write_pid(const char* path) {
    const UniqueFd file(open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (file.get() < 0) {
        return false;
    }
    // The file holds the digits alone, with no newline.
    const std::string digits = fmt::format("{}", ::getpid());
    return write_all(file.get(), digits.data(), digits.size());
}

bool mv(const char* from, const char* to, bool verbose) {
    if (::rename(from, to) == 0) {
        return true;
    }
    // rename cannot cross file systems and reports EXDEV then; only that error leads to the copy
    // below, and any other ends the move.
    if (errno != EXDEV) {
        report(verbose, "util::mv() - rename");
        return false;
    }
    const UniqueFd source(::open(from, O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) {
        report(verbose, "util::mv() - fopen old file");
        return false;
    }
    struct stat info {};
    if (::fstat(source.get(), &info) != 0) {
        report(verbose, "util::mv() - fstat old file");
        return false;
    }
    const UniqueFd target(::open(to, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (target.get() < 0) {
        report(verbose, "util::mv() - fopen new file");
        return false;
    }
    // Copied with read and write, not through a writable mapping: on a full disk a store into
    // a mapped sparse file raises SIGBUS, where write(2) reports the error.
    std::vector<char> piece(kCopyPiece);
    for (;;) {
        const ssize_t got = read_retrying(source.get(), piece.data(), piece.size());
        if (got < 0) {
            report(verbose, "util::mv() - read old file");
            return false;
        }
        if (got == 0) {
            break;
        }
        if (!write_all(target.get(), piece.data(), static_cast<std::size_t>(got))) {
            report(verbose, "util::mv() - write new file");
            return false;
        }
    }
    // The source is removed only after every byte has been written, so a failed copy leaves it in
    // place. If the removal itself fails, the result is false although the target is complete.
    if (::unlink(from) != 0) {
        report(verbose, "util::mv() - unlink old file");
        return false;
    }
    return true;
}

std::int64_t mtime(const char* path) {
    struct stat info {};
    const int rc = ::stat(path, &info);
    if (rc == 0) {
        return static_cast<std::int64_t>(info.st_mtim.tv_sec);
    }
    // Logging may change errno, which perror reads afterwards.
    const int error = errno;
    kivo::libcommon::error("util::{}() - stat returned {}, errno {} for '{}'", "mtime", rc, error,
                           path);
    errno = error;
    std::perror("stat");
    // A failure gives 0, the same value as a modification time at the epoch.
    return 0;
}

std::filesystem::path get_dump_path(const char* env_name, const std::filesystem::path& base,
                                    const std::filesystem::path& suffix, unsigned short levels) {
    // The variable wins whenever it is set, even to an empty value, and its text is used as it is,
    // without base or suffix.
    if (const char* value = ::getenv(env_name); value != nullptr) {
        return value;
    }
    std::filesystem::path directory = base;
    for (unsigned short level = 0; level < levels; ++level) {
        directory = directory.parent_path();
    }
    std::string text = directory.string();
    const std::string tail = suffix.string();
    // Joined as text because the path operator / would drop the directory for a suffix starting
    // with "/". Base /a/b/c with levels 2 and suffix dump gives /a/dump, and "/dump" gives the
    // same.
    if (!tail.empty() && !tail.starts_with("/")) {
        text += "/";
    }
    text += tail;
    const std::filesystem::path result = text;
    kivo::libcommon::info("{} - assuming default path {}, override via {}=...", "get_dump_path",
                          result.string(), env_name);
    return result;
}

}  // namespace util
