/*
 * Finds, loads, checks and rewrites the daemon's configuration file. A save builds the whole text
 * in memory from two sources: the caller's values for one list of keys, and the options in the
 * shared store for the other. The load therefore has to come before a save, or the second group
 * would be missing from the new file. The text then replaces the old file in one rename, so a
 * reader sees either the old or the new content. Keys in neither list, and comments, do not
 * survive a save.
 */
#include <sbs1tcp/config_file.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string_view>

#include <fmt/core.h>
#include <libcommon/options.h>
#include <libcommon/util_file.h>
#include <sbs1tcp/process_control.h>
#include <sbs1tcp/process_files.h>

namespace kivo::decoder {

// Holds the result of the last kivo_check_config() call and is false before the first; saving does
// not consult it.
std::atomic<bool> g_is_config_writable{false};

namespace {

// Lines are written in this order. The array size must match the entries: a larger one leaves null
// pointers, which the map lookups would turn into strings.
constexpr std::array<const char*, 14> kSavedKeys = {
    "receiver",         "kivokey",  "host",      "path", "bs",  "raw",
    "baudrate",         "procargs", "autostart", "gt",   "mpx", "mlat",
    "mlat-without-gps", "uat-port"};
constexpr std::array<const char*, 9> kMaintainedKeys = {"httpd",     "bind-interface", "net-host",
                                                        "net-port",  "log-base",       "log-rotate",
                                                        "net-proto", "dns-mode",       "uat-host"};

constexpr mode_t kSecretFileMode = 0600;  // the file holds the sharing key

// Lets one replacement run at a time within this process.
std::mutex g_save_mutex;

// Refuses a double quote, which would end the quoted value early, and control characters such as a
// line feed, which would start a new line. The cast keeps UTF-8 bytes acceptable: 0xC3 as a signed
// char is -61 and would count as below 0x20.
bool writable_by_reader(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '"' || byte < 0x20 || byte == 0x7f;
    });
}

void append_line(std::string& text, std::string_view key, std::string_view value) {
    text += fmt::format("{}=\"{}\"\n", key, value);
}

// The file's text, or nothing when a value cannot be written back readably.
bool build_file_text(const std::map<std::string, std::string>& values, std::string& text) {
    // An empty value is left out, so clearing a setting removes its line.
    for (const char* key : kSavedKeys) {
        const auto found = values.find(key);
        if (found == values.end() || found->second.empty()) {
            continue;
        }
        if (!writable_by_reader(found->second)) {
            return false;
        }
        append_line(text, key, found->second);
    }
    // These come from the option store, not from the caller, and an empty value is kept as key="".
    const auto& file_map = libcommon_impl::ArgsData::instance().values;
    for (const char* key : kMaintainedKeys) {
        const auto found = file_map.find(key);
        if (found == file_map.end()) {
            continue;
        }
        if (!writable_by_reader(found->second)) {
            return false;
        }
        append_line(text, key, found->second);
    }
    return true;
}

// The file's text through a temporary file beside target and a rename over it.
bool replace_file(const std::filesystem::path& target, std::string_view text) {
    // The temporary file sits in the target's directory because a rename cannot cross file
    // systems.
    std::string temp = target.string() + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // The mode is set before the key is written, and the data is flushed before the rename, so a
    // power cut cannot leave the new name on an empty file.
    const bool written =
        ::fchmod(fd, kSecretFileMode) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
    // Closing comes first so that the descriptor is released even after a failed write. On failure
    // the old file stays in place.
    if (::close(fd) != 0 || !written || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself must survive a power cut too.
    const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that cannot be opened is no failure, since the new file is already in place.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace

std::string config_file_path() {
    static const std::string kDefault = util::realpath("/etc/kivofeed.ini");
    return libcommon_impl::lc_arg("config-file", kDefault.c_str());
}

void load_config_file() {
    auto& store = libcommon_impl::ArgsData::instance();
    libcommon_impl::read_config(config_file_path(), store.values);
}

// The result tells only whether the file exists; whether it can be written goes into
// `g_is_config_writable`.
bool kivo_check_config(bool warn_when_missing, bool exit_on_failure, bool warn_when_not_creatable) {
    const std::string path = config_file_path();
    if (::access(path.c_str(), F_OK) == 0) {
        g_is_config_writable = ::access(path.c_str(), W_OK) == 0;
        return true;
    }
    // A bare file name has an empty parent path and means the current directory.
    std::filesystem::path directory = std::filesystem::path(path).parent_path();
    if (directory.empty()) {
        directory = ".";
    }
    // Creating a file needs both write and search permission on its directory.
    g_is_config_writable = ::access(directory.c_str(), W_OK | X_OK) == 0;
    if (warn_when_missing) {
        std::printf("[main][w]Config file %s does not exist!\n", path.c_str());
    }
    if (!g_is_config_writable && warn_when_not_creatable) {
        std::printf("[main][w]Config file %s cannot be created or updated!\n", path.c_str());
        if (exit_on_failure) {
            end_process_now(255);
        }
    }
    return false;
}

// False means that the old file is unchanged or, for a value that cannot be quoted, was not even
// approached.
bool kivo_save_config(const std::map<std::string, std::string>& values) {
    std::string text;
    if (!build_file_text(values, text)) {
        return false;
    }
    // A symbolic link stays a link: its target is what gets replaced.
    std::error_code error;
    const auto target = std::filesystem::weakly_canonical(config_file_path(), error);
    if (error) {
        return false;
    }
    const std::scoped_lock lock(g_save_mutex);
    return replace_file(target, text);
}

std::span<const char* const> kivo_get_options_saved() {
    return kSavedKeys;
}
std::span<const char* const> kivo_get_options_maintained() {
    return kMaintainedKeys;
}

}  // namespace kivo::decoder
