// Parses the configuration file and rewrites it atomically, keeping unrelated lines.

#include <sbs1tcp/settings/config_file.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/core.h>
#include <libcommon/options.h>
#include <libcommon/util_file.h>
#include <libdecode/file_io.h>
#include <sbs1tcp/daemon/process_control.h>

namespace kivo::decoder {

std::atomic<bool> g_is_config_never_writable{false};

void SetConfigNeverWritableForTest(bool never) {
    g_is_config_never_writable = never;
}

namespace {

std::atomic<int (*)(const char*, int)> g_access{::access};

constexpr std::array<const char*, 14> kSavedKeys = {
    "receiver",         "kivokey",  "host",      "path", "bs",  "raw",
    "baudrate",         "procargs", "autostart", "gt",   "mpx", "mlat",
    "mlat-without-gps", "uat-port"};
constexpr std::array<const char*, 9> kMaintainedKeys = {"httpd",     "bind-interface", "net-host",
                                                        "net-port",  "log-base",       "log-rotate",
                                                        "net-proto", "dns-mode",       "uat-host"};

constexpr mode_t kSecretFileMode = 0600;  // the file holds the sharing key

std::mutex g_save_mutex;

bool writable_by_reader(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '"' || byte < 0x20 || byte == 0x7f;
    });
}

std::string setting_line(std::string_view key, std::string_view value) {
    return fmt::format("{}=\"{}\"", key, value);
}

// The lines a save writes, by key: a saved key the caller gives a value. A saved key given an
// empty value maps to nothing: its lines go. Every other key is absent, so its lines stay as
// the file holds them: the owner may have edited the file since the start. False when a value
// cannot be written back readably.
bool lines_to_write(const std::map<std::string, std::string>& values,
                    std::map<std::string_view, std::optional<std::string>>& lines) {
    for (const char* key : kSavedKeys) {
        const auto found = values.find(key);
        if (found == values.end()) {
            continue;
        }
        if (found->second.empty()) {
            lines[key] = std::nullopt;
            continue;
        }
        if (!writable_by_reader(found->second)) {
            return false;
        }
        lines[key] = setting_line(key, found->second);
    }
    return true;
}

// Appends lines, remembering whether the text ends inside a line that had no line feed.
class TextBuilder {
public:
    void add(std::string_view line, bool terminated = true) {
        if (m_open_line) {
            m_text += '\n';
        }
        m_text += line;
        if (terminated) {
            m_text += '\n';
        }
        m_open_line = !terminated;
    }
    std::string take() { return std::move(m_text); }

private:
    std::string m_text;
    bool m_open_line = false;
};

// The file after the save. Every line of `current` stays where it is, but for the keys the save
// writes: the first line of such a key becomes its new line, or goes when the key is not
// written; later lines of the key go (the reader ignores them, and they would come back once
// the first one went). Written keys that the file lacks follow at the end, in list order.
std::string merged_text(std::string_view current,
                        const std::map<std::string_view, std::optional<std::string>>& lines) {
    TextBuilder text;
    std::set<std::string_view> done;
    while (!current.empty()) {
        const auto end = current.find('\n');
        const std::string_view line = current.substr(0, end);
        current.remove_prefix(end == std::string_view::npos ? current.size() : end + 1);
        const auto key = libcommon_impl::config_line_key(line);
        const auto written = key ? lines.find(*key) : lines.end();
        if (written == lines.end()) {
            text.add(line, end != std::string_view::npos);
            continue;
        }
        if (done.insert(written->first).second && written->second) {
            text.add(*written->second);
        }
    }
    for (const char* key : kSavedKeys) {
        const auto written = lines.find(key);
        if (written != lines.end() && written->second && !done.contains(written->first)) {
            text.add(*written->second);
        }
    }
    return text.take();
}

// The file's text as it is now; empty when there is none yet, nothing when it cannot be read
// (a save would then lose its lines).
std::optional<std::string> current_text(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? std::optional<std::string>(std::string{}) : std::nullopt;
    }
    std::string text;
    char piece[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, piece, sizeof piece)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) {
            text.append(piece, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    if (got < 0) {
        return std::nullopt;
    }
    return text;
}

// Where the save writes: the end of a chain of symbolic links, also of one that dangles, so a
// link stays a link. Nothing for a chain that loops.
std::optional<std::filesystem::path> link_target(std::filesystem::path path) {
    constexpr int kMaxLinks = 40;  // as the kernel's own limit
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        std::error_code error;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) {
            return path;
        }
        const std::filesystem::path next = std::filesystem::read_symlink(path, error);
        if (error) {
            return std::nullopt;
        }
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return std::nullopt;
}

// The file's text through a temporary file beside target and a rename over it; synced, as the
// file holds the sharing key.
bool replace_file(const std::filesystem::path& target, std::string_view text) {
    return file_io::replace_file(target.string(), text.data(), text.size(),
                                 {.mode = kSecretFileMode, .sync = true});
}

// A file without any write bit was made read-only on purpose, so it stays so for root too, whom
// the permission check would let write it. False when there is no file.
bool made_read_only(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & 0222) == 0;
}

// Whether this process may write the file at `path` now; for a file that does not exist, whether
// it may create it in its directory.
bool file_may_be_written(const std::string& path) {
    if (::access(path.c_str(), F_OK) == 0) {
        return !made_read_only(path) && g_access.load()(path.c_str(), W_OK) == 0;
    }
    std::filesystem::path directory = std::filesystem::path(path).parent_path();
    if (directory.empty()) {
        directory = ".";
    }
    return g_access.load()(directory.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

void SetConfigAccessForTest(int (*access)(const char* path, int mode)) {
    g_access = access != nullptr ? access : ::access;
}

bool is_config_writable() {
    return !g_is_config_never_writable.load() && file_may_be_written(config_file_path());
}

bool config_file_denied(const std::string& path) {
    return made_read_only(path) || (g_access.load()(path.c_str(), W_OK) != 0 && errno == EACCES);
}

std::string config_file_path() {
    static const std::string kDefault = util::realpath("/etc/kivofeed.ini");
    return libcommon_impl::lc_arg("config-file", kDefault.c_str());
}

void load_config_file() {
    auto& store = libcommon_impl::ArgsData::instance();
    libcommon_impl::read_config(config_file_path(), store.values);
}

bool kivo_check_config(bool warn_when_missing, bool exit_on_failure, bool warn_when_not_creatable) {
    const std::string path = config_file_path();
    if (::access(path.c_str(), F_OK) == 0) {
        return true;
    }
    if (warn_when_missing) {
        std::printf("[main][w]Config file %s does not exist!\n", path.c_str());
    }
    if (!file_may_be_written(path) && warn_when_not_creatable) {
        std::printf("[main][w]Config file %s cannot be created or updated!\n", path.c_str());
        if (exit_on_failure) {
            end_process_now(255);
        }
    }
    return false;
}

bool kivo_save_config(const std::map<std::string, std::string>& values) {
    std::map<std::string_view, std::optional<std::string>> lines;
    if (!lines_to_write(values, lines)) {
        return false;
    }
    const auto target = link_target(config_file_path());
    if (!target) {
        return false;
    }
    // The read, the merge and the rename as one step, so concurrent saves lose nothing.
    const std::scoped_lock lock(g_save_mutex);
    if (made_read_only(*target)) {
        return false;
    }
    const auto current = current_text(*target);
    return current && replace_file(*target, merged_text(*current, lines));
}

std::span<const char* const> kivo_get_options_saved() {
    return kSavedKeys;
}
std::span<const char* const> kivo_get_options_maintained() {
    return kMaintainedKeys;
}

}  // namespace kivo::decoder
