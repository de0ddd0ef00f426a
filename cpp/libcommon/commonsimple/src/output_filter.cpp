// Captures the process's standard output and error on a pipe and passes each line to a filter.

#include "libcommon/output_filter.h"

#include "libdecode/file_io.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>

#include <fmt/format.h>

namespace {

using kivo::file_io::read_retrying;
using kivo::file_io::write_all;

// Lines are handed over in pieces of at most this many characters.
constexpr std::size_t kMaxLine = 1999;
constexpr std::size_t kReadPiece = 4096;
constexpr int kDrainPollMs = 10;

// Cleared at exit; the pipe thread calls the filter only while it is set.
std::atomic<bool> output_active{true};

// Swaps the descriptor a C stream writes to. glibc keeps it in the stream object, so the stream
// can be pointed at the pipe while descriptors 1 and 2 stay as they are. The caller holds the
// stream's lock.
void set_stream_descriptor(std::FILE* stream, int fd) {
    stream->_fileno = fd;
}

void close_if_open(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

std::FILE* open_real_stream(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
        return nullptr;
    }
    std::FILE* stream = ::fdopen(copy, "w");
    if (stream == nullptr) {
        ::close(copy);
        return nullptr;
    }
    std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

}  // namespace

void output_filter_time_function(timeval& now) {
    ::gettimeofday(&now, nullptr);
}

std::string format_output_stamp(const std::tm& local, long microseconds, bool msec) {
    std::string stamp =
        fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (msec) {
        stamp += fmt::format(".{:03d}", microseconds / 1000);
    }
    return stamp;
}

OutputFilter::OutputFilter() = default;

OutputFilter::~OutputFilter() {
    // At exit the pipe is drained and its thread joined before the object goes, so no line is
    // lost and no thread outlives the filter.
    clr_output_filter();
    output_active.store(false);
}

void OutputFilter::get_time(timeval& now) const {
    m_time_function.load()(now);
}

int OutputFilter::set_output_filter(OutputFilterFunction filter, const void* user) {
    const std::lock_guard lock(m_control);
    if (m_installed.load()) {
        return 0;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return 0;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    m_stdout_fd = ::fileno(stdout);
    m_stderr_fd = ::fileno(stderr);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    {
        const std::lock_guard real(m_real_mutex);
        m_real_stdout = open_real_stream(m_stdout_fd);
        m_real_stderr = open_real_stream(m_stderr_fd);
        if (m_real_stdout == nullptr || m_real_stderr == nullptr) {
            for (std::FILE** stream : {&m_real_stdout, &m_real_stderr}) {
                if (*stream != nullptr) {
                    std::fclose(*stream);
                    *stream = nullptr;
                }
            }
            ::close(ends[0]);
            ::close(ends[1]);
            return 0;
        }
    }
    m_filter = filter;
    m_user = user;
    m_read_fd = ends[0];
    m_write_fd.store(ends[1]);
    try {
        m_thread = std::jthread(&OutputFilter::pipe_thread, this);
    } catch (const std::system_error&) {
        ::close(ends[0]);
        ::close(ends[1]);
        m_read_fd = -1;
        m_write_fd.store(-1);
        const std::lock_guard real(m_real_mutex);
        std::fclose(m_real_stdout);
        std::fclose(m_real_stderr);
        m_real_stdout = m_real_stderr = nullptr;
        return 0;
    }
    // Capture only once the pipe has a reader.
    for (std::FILE* stream : {stdout, stderr}) {
        ::flockfile(stream);
        set_stream_descriptor(stream, ends[1]);
        ::funlockfile(stream);
    }
    m_installed.store(true);
    return 1;
}

int OutputFilter::clr_output_filter() {
    const std::lock_guard lock(m_control);
    if (!m_installed.load()) {
        return 0;
    }
    // Writers wait on the streams' locks while the pipe thread passes on everything written
    // before: with the write end closed it reads what is left, then end of file. So captured
    // lines all come out before the first line written afterwards.
    ::flockfile(stdout);
    ::flockfile(stderr);
    close_write_end();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    give_back_descriptors();
    ::funlockfile(stderr);
    ::funlockfile(stdout);
    close_if_open(m_read_fd);
    m_read_fd = -1;
    if (m_filter == timestamper_output_filter) {
        libcommon_impl::output_close_log_file();
    }
    {
        const std::lock_guard real(m_real_mutex);
        std::fclose(m_real_stdout);
        std::fclose(m_real_stderr);
        m_real_stdout = m_real_stderr = nullptr;
    }
    m_filter = nullptr;
    m_user = nullptr;
    m_installed.store(false);
    return 1;
}

void OutputFilter::give_back_descriptors() {
    set_stream_descriptor(stdout, m_stdout_fd);
    set_stream_descriptor(stderr, m_stderr_fd);
}

bool OutputFilter::pass_on_waiting_bytes(int wait_ms) {
    pollfd ready{m_read_fd, POLLIN, 0};
    if (::poll(&ready, 1, wait_ms) <= 0) {
        return false;
    }
    char piece[kReadPiece];
    const ssize_t got = read_retrying(m_read_fd, piece, sizeof piece);
    if (got <= 0) {
        return false;
    }
    write_all(m_stdout_fd, piece, static_cast<std::size_t>(got));
    return true;
}

void OutputFilter::take_streams_back() {
    // A writer may hold a stream's lock while it waits for room in the pipe, and only this
    // thread makes room: keep passing bytes on until both locks are free.
    while (m_write_fd.load() >= 0) {
        if (::ftrylockfile(stdout) == 0) {
            if (::ftrylockfile(stderr) == 0) {
                // No writer can add to the pipe now: empty it, so that the order holds.
                while (pass_on_waiting_bytes(0)) {
                }
                give_back_descriptors();
                ::funlockfile(stderr);
                ::funlockfile(stdout);
                return;
            }
            ::funlockfile(stdout);
        }
        pass_on_waiting_bytes(kDrainPollMs);
    }
    // The write end is gone: clr_output_filter holds the locks and gives the streams back.
}

void OutputFilter::close_write_end() {
    close_if_open(m_write_fd.exchange(-1));
}

void OutputFilter::pipe_thread() {
    std::string pending;
    char piece[kReadPiece];
    for (;;) {
        const ssize_t got = read_retrying(m_read_fd, piece, sizeof piece);
        if (got < 0) {
            fail(fmt::format("read: {}", std::strerror(errno)), pending);
            return;
        }
        if (got == 0) {
            break;
        }
        pending.append(piece, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = pending.find('\n', start);
            const std::size_t length =
                end == std::string::npos ? pending.size() - start : end - start + 1;
            std::size_t taken = 0;
            if (length > kMaxLine) {
                taken = kMaxLine;
            } else if (end != std::string::npos) {
                taken = length;
            } else {
                break;
            }
            std::string reason;
            if (!deliver(pending.substr(start, taken), reason)) {
                fail(reason, pending.substr(start + taken));
                return;
            }
            start += taken;
        }
        pending.erase(0, start);
    }
    if (std::string reason; !pending.empty() && !deliver(pending, reason)) {
        fail(reason, {});
    }
}

bool OutputFilter::deliver(const std::string& line, std::string& reason) {
    if (m_filter == nullptr || !output_active.load()) {
        return true;
    }
    try {
        m_filter(line.c_str(), *this, m_user);
        return true;
    } catch (const std::exception& error) {
        reason = error.what();
    } catch (...) {
        reason = "unknown error";
    }
    return false;
}

void OutputFilter::fail(const std::string& reason, const std::string& unfiltered) {
    // Nobody would drain the pipe after this thread: give the streams their descriptors back,
    // so that no writer blocks on a full pipe, and pass on what is still in it.
    report(fmt::format("OutputFilter - capture stopped: {}\n", reason));
    write_all(m_stdout_fd, unfiltered.data(), unfiltered.size());
    take_streams_back();
    close_write_end();
    drain_raw();
}

void OutputFilter::drain_raw() {
    char piece[kReadPiece];
    ssize_t got;
    while ((got = read_retrying(m_read_fd, piece, sizeof piece)) > 0) {
        write_all(m_stdout_fd, piece, static_cast<std::size_t>(got));
    }
}

void OutputFilter::report(const std::string& text) {
    timeval now{};
    get_time(now);
    const std::time_t seconds = now.tv_sec;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    const std::string stamp = format_output_stamp(local, now.tv_usec, m_stamp_msec.load());
    stderr_printf("%s | %s", stamp.c_str(), text.c_str());
}

int OutputFilter::vprint_real(std::FILE* real, std::FILE* fallback, const char* format,
                              va_list args) {
    return std::vfprintf(real != nullptr ? real : fallback, format, args);
}

int OutputFilter::stdout_printf(const char* format, ...) {
    const std::lock_guard real(m_real_mutex);
    va_list args;
    va_start(args, format);
    const int result = vprint_real(m_real_stdout, stdout, format, args);
    va_end(args);
    return result;
}

int OutputFilter::stderr_printf(const char* format, ...) {
    const std::lock_guard real(m_real_mutex);
    va_list args;
    va_start(args, format);
    const int result = vprint_real(m_real_stderr, stderr, format, args);
    va_end(args);
    return result;
}
