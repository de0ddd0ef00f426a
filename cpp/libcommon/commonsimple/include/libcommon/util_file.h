#pragma once

// File and path helpers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

// Whole files and the program's own paths. Call these qualified: realpath also names a C
// library function.
namespace util {

// The file's bytes, read in pieces of at most min(size_hint, 1024) bytes (the hint also
// reserves memory; it never limits the total, but a hint of 0 reads nothing). Empty when the
// file cannot be opened.
std::string load_file(const std::string& path, std::optional<unsigned int> size_hint);

// The program's rule for its own paths, with the executable's directory taken from argv[0] of
// the option store: "~..." under HOME (empty when HOME is unset or empty), "./x" beside the
// executable, "/..." and other "."-paths canonicalised when they exist (else unchanged), and a
// bare relative name joined to dirname(argv[0]).
std::string realpath(const char* path);

// Opens one of the program's own files where others may plant something (/tmp, /dev/shm,
// /var/run): a symbolic link in the last component is never followed and a FIFO or a device
// never blocks the open; anything but a regular file is refused with an error line naming the
// path. O_TRUNC in flags empties the file only once it is known to be a regular one. The
// descriptor is close-on-exec and blocking; -1 (errno kept) when refused or failed.
int open_regular_file(const char* path, int flags, mode_t mode);
// The same for `name` in the directory `dir_fd`; `shown` is the path the error line names.
int open_regular_file_at(int dir_fd, const char* name, int flags, mode_t mode,
                         const std::string& shown);

// Writes the process id in decimal, no line end. Refuses a link or a FIFO at the path.
bool write_pid(const char* path);

// rename(2), falling back to copy and delete across file systems. verbose: failures are
// printed with perror.
bool mv(const char* from, const char* to, bool verbose);

// Modification time in whole seconds since the epoch; 0 (logged) on failure.
std::int64_t mtime(const char* path);

// The variable env_name when set; otherwise base's levels-th parent with suffix appended.
std::filesystem::path get_dump_path(const char* env_name, const std::filesystem::path& base,
                                    const std::filesystem::path& suffix, unsigned short levels);

}  // namespace util
