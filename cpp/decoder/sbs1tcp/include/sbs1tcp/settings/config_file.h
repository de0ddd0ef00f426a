// Loading, checking and safely rewriting the daemon's configuration file.

#pragma once

#include <atomic>
#include <map>
#include <span>
#include <string>

namespace kivo::decoder {

// Set for the hardware families whose configuration file the web interface never saves,
// whatever the file's mode; read first by is_config_writable.
extern std::atomic<bool> g_is_config_never_writable;
void SetConfigNeverWritableForTest(bool never);

// The configuration file: the option config-file, default /etc/kivofeed.ini made absolute.
std::string config_file_path();

// Reads the configuration file into the option store's file map. The command line must be in
// the store already, so a --config-file option selects the file. Main thread, before workers.
void load_config_file();

// Tests the configuration file; true when it exists. With exit_on_failure and
// warn_when_not_creatable, a file that can neither be found nor created ends the process with
// status 255 (only used before any worker thread starts).
bool kivo_check_config(bool warn_when_missing, bool exit_on_failure, bool warn_when_not_creatable);

// Whether the web interface may save the configuration file, judged now, as the file's mode may
// change while the daemon runs: never for a family that sets g_is_config_never_writable;
// otherwise whether this process may write the file (one without any write bit is not
// writable, whoever runs the daemon) or, when there is none, create it in its directory.
bool is_config_writable();

// Whether the existing configuration file is closed to this process: it has no write bit, or
// the permission check denies the write. A file that does not exist is not denied.
bool config_file_denied(const std::string& path);

// Replaces the permission check (access(2)) of the two above, so tests can answer as root
// would; null: access(2) again.
void SetConfigAccessForTest(int (*access)(const char* path, int mode));

// Rewrites the configuration file as it is on disk now: the saved keys that `values` holds,
// each in place of its line or, when the file lacks it, at the end (a saved key given an empty
// value is removed); every other line (maintained keys, saved keys `values` lacks, other keys,
// comments) stays byte for byte as the file holds it. The new text goes to a temporary file of
// mode 0600 beside the file (beside a symbolic link's target, also a dangling one's) and
// replaces it by a rename, so a failed save leaves the old file whole. Refuses, writing nothing,
// any value holding a double quote or a control byte, which the reader could not read back as
// written, and a file without any write bit. Saves of concurrent callers are serialised. False
// when refused or when the file cannot be read or written.
bool kivo_save_config(const std::map<std::string, std::string>& values);

// The key lists of the save, in save order.
std::span<const char* const> kivo_get_options_saved();
std::span<const char* const> kivo_get_options_maintained();

}  // namespace kivo::decoder
