// The status monitor's store of values and the status file it writes them to.

#include <libcommon/impl/monitor_impl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <libcommon/console_logger.h>
#include <libcommon/statsd.h>
#include <libcommon/util_file.h>

namespace libcommon_impl {
namespace {

std::int64_t steady_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The status file may sit in a world-writable directory: a planted link is never followed and
// a planted FIFO, which would block every rewrite under the monitor's lock, is refused.
constexpr int kOpenFlags = O_RDWR | O_CREAT | O_TRUNC;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kBaseDirectoryMode = 0755;

void print_open_error(const std::string& path, int error_number) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(error_number));
}

// A relative name is opened through a descriptor of the base directory, which itself must not
// be a link, so a link planted in its place cannot redirect the file elsewhere.
int open_in_base(const std::string& base, const std::string& name, const std::string& shown) {
    std::string directory = base;
    while (directory.size() > 1 && directory.back() == '/') {
        directory.pop_back();
    }
    const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) {
        return -1;
    }
    const int fd = util::open_regular_file_at(dir_fd, name.c_str(), kOpenFlags, kFileMode, shown);
    const int saved = errno;
    ::close(dir_fd);
    errno = saved;
    return fd;
}

}  // namespace

MonitorImpl::MonitorImpl() : MonitorImpl(steady_seconds, std::string(DEFAULT_BASE)) {}

MonitorImpl::MonitorImpl(Clock clock, std::string base_directory)
    : m_clock(std::move(clock)), m_base_directory(std::move(base_directory)) {}

MonitorImpl::~MonitorImpl() {
    m_file.reset();
    m_statsd.reset();
}

bool MonitorImpl::open(std::string path) {
    std::lock_guard lock(m_mutex);
    m_file.reset();
    int fd = -1;
    std::string shown = path;
    if (!path.empty() && path.front() != '/') {
        shown = m_base_directory + path;
        if (::mkdir(m_base_directory.c_str(), kBaseDirectoryMode) == 0) {
            kivo::libcommon::info("{} - created base directory for {}",
                                  "bool libcommon_impl::MonitorImpl::open(std::string)", shown);
        }
        fd = open_in_base(m_base_directory, path, shown);
    } else {
        fd = util::open_regular_file(path.c_str(), kOpenFlags, kFileMode);
    }
    if (fd >= 0) {
        m_file.reset(::fdopen(fd, "w+"));
        if (!m_file) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
        }
    }
    if (!m_file) {
        print_open_error(shown, errno);
    }
    if (m_autowrite_interval != 0) {
        m_autowrite_deadline = m_clock() + m_autowrite_interval;
    }
    return m_file != nullptr;
}

void MonitorImpl::set(const std::string& key, std::string value) {
    std::lock_guard lock(m_mutex);
    m_values.insert_or_assign(key, std::move(value));
    do_autowrite_locked();
}

void MonitorImpl::increment(const std::string& key, std::uint64_t n) {
    std::lock_guard lock(m_mutex);
    std::uint64_t sum = n;
    if (const auto found = m_values.find(key); found != m_values.end()) {
        // 64-bit on every target: a 32-bit unsigned long would freeze a counter at 2^32.
        sum += std::strtoull(found->second.c_str(), nullptr, 10);
    }
    m_values.insert_or_assign(key, fmt::format("{}", sum));
    if (m_statsd) {
        m_statsd->count(key, static_cast<std::int64_t>(n));
    }
    do_autowrite_locked();
}

std::optional<std::string> MonitorImpl::get(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    if (const auto found = m_values.find(key); found != m_values.end()) {
        return found->second;
    }
    return std::nullopt;
}

void MonitorImpl::write(bool report) {
    std::lock_guard lock(m_mutex);
    write_locked(report);
}

void MonitorImpl::write_locked(bool report) {
    if (!m_file) {
        if (report) {
            kivo::libcommon::error("{} - missing monitor file pointer", "write_locked");
        }
        return;
    }
    std::FILE* file = m_file.get();
    std::rewind(file);
    for (const auto& [key, value] : m_values) {
        std::fwrite(key.data(), 1, key.size(), file);
        std::fputc('=', file);
        std::fwrite(value.data(), 1, value.size(), file);
        std::fputc('\n', file);
    }
    std::fflush(file);
    const long end = std::ftell(file);
    const bool truncated = end >= 0 && ::ftruncate(::fileno(file), end) == 0;
    if (m_autowrite_interval != 0) {
        m_autowrite_deadline = m_clock() + m_autowrite_interval;
    }
    if (!truncated && report) {
        kivo::libcommon::error("{} - ftruncate error on monitor file", "write_locked");
    }
}

void MonitorImpl::do_autowrite_locked() {
    // Without a file there is nothing to write; the missing file was reported when opening it,
    // and reporting it again from every setter would flood the log.
    if (m_autowrite_interval == 0 || !m_file || m_clock() < m_autowrite_deadline) {
        return;
    }
    write_locked(true);
}

void MonitorImpl::set_autowrite_interval(std::uint32_t seconds) {
    std::lock_guard lock(m_mutex);
    m_autowrite_interval = seconds;
    m_autowrite_deadline = seconds == 0 ? 0 : m_clock() + seconds;
}

StatsD* MonitorImpl::statsd() {
    std::lock_guard lock(m_mutex);
    return m_statsd.get();
}

void MonitorImpl::set_statsd(std::unique_ptr<StatsD> client) {
    std::lock_guard lock(m_mutex);
    m_statsd = std::move(client);
}

}  // namespace libcommon_impl
