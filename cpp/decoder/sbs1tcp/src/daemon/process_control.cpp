// Signal handling, the orderly stop's start and the process's exit or re-exec.

#include <sbs1tcp/daemon/process_control.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <libcommon/console_logger.h>
#include <libcommon/monitor.h>
#include <libcommon/output_filter.h>
#include <libcommon/stop_signal.h>

namespace kivo::decoder {

std::atomic<bool> g_working{true};
std::atomic<bool> g_restart{false};

void SetWorkingForTest(bool working) {
    g_working = working;
}

void SetRestartForTest(bool restart) {
    g_restart = restart;
}

namespace {

constexpr int kExecFailedStatus = 1;
constexpr int kForcedStatus = 245;

void write_stdout(const char* text) {
    [[maybe_unused]] const ssize_t ignored = ::write(STDOUT_FILENO, text, std::strlen(text));
}

// The standard streams as the process started and whether the output filter captures them:
// what ending the process or executing it again must put right first.
class StandardStreams {
public:
    // The first call keeps the copies; later ones leave them.
    void save() {
        if (m_saved_stdout < 0) {
            m_saved_stdout = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
            m_saved_stderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        }
    }

    void note_capture() { m_captured = true; }

    // Every buffered line out, the logger's queue too, and the capture drained and removed.
    void flush_everything() {
        std::fflush(nullptr);
        kivo::libcommon::ConsoleLogger::shutdown();
        std::fflush(nullptr);
        if (m_captured.exchange(false)) {
            OutputFilter::instance().clr_output_filter();
        }
    }

    // dup2 clears close-on-exec on the target, so the new image inherits the original streams.
    void restore() const {
        if (m_saved_stdout >= 0) {
            ::dup2(m_saved_stdout, STDOUT_FILENO);
        }
        if (m_saved_stderr >= 0) {
            ::dup2(m_saved_stderr, STDERR_FILENO);
        }
    }

private:
    std::atomic<bool> m_captured{false};
    int m_saved_stdout = -1;
    int m_saved_stderr = -1;
};

StandardStreams process_streams;

}  // namespace

void note_output_filter_installed() {
    process_streams.note_capture();
}

void global_terminate() {
    Monitor::instance().impl.set("shutdown", "yes");
    g_working.store(false);
    kivo::libcommon::process_stop().request();
}

void sighandler(int sig) {
    if (sig != SIGINT && sig != SIGTERM) {
        return;
    }
    const int saved_errno = errno;
    // One exchange, so two signals arriving on two threads at once cannot both be the first.
    if (!g_working.exchange(false)) {
        write_stdout("[main][i]Forcing process termination\n");
        ::_exit(kForcedStatus);
    }
    write_stdout("[main][i]Terminating on user request\n");
    if (sig == SIGINT) {
        std::signal(SIGINT, SIG_DFL);  // a second Ctrl-C ends the process by the signal
    }
    // Only the async-signal-safe half: the main thread's wait sees the descriptor and wakes the
    // condition waits.
    kivo::libcommon::process_stop().request_from_signal();
    errno = saved_errno;
}

void install_signal_handlers() {
    // Made now: its first use must not be inside the handler.
    kivo::libcommon::process_stop();
    struct sigaction action {};
    action.sa_handler = sighandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // system calls of other code go on after the handler
    for (const int sig : {SIGUSR1, SIGUSR2, SIGTERM, SIGABRT, SIGINT, SIGHUP}) {
        ::sigaction(sig, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
}

bool wait_for_stop(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    auto& stop = kivo::libcommon::process_stop();
    const auto deadline = Clock::now() + timeout;
    while (g_working.load() && !stop.requested()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd wake{stop.fd(), POLLIN, 0};
        // Without a descriptor the flags are looked at twice a second.
        const int slice = stop.fd() >= 0 ? static_cast<int>(left.count())
                                         : static_cast<int>(std::min<long long>(left.count(), 500));
        ::poll(&wake, 1, slice);
    }
    if (!g_working.load() || stop.requested()) {
        // A signal handler could only set the flags: this completes its request, so waits on
        // condition variables (rings, queues) end too.
        stop.request();
        return true;
    }
    return false;
}

void save_standard_streams() {
    process_streams.save();
}

std::string own_executable_path(const ReadLink& read_link) {
    // A file replaced (an upgrade) or removed since the start reads as "<path> (deleted)"; the
    // path then names another program or none, so there is nothing to execute.
    constexpr std::string_view kGone = " (deleted)";
    char buffer[PATH_MAX];
    const ssize_t length = read_link("/proc/self/exe", buffer, sizeof buffer);
    // A text that fills the buffer may have been cut.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
        return {};
    }
    const std::string_view path(buffer, static_cast<std::size_t>(length));
    if (path.ends_with(kGone)) {
        return {};
    }
    return std::string(path);
}

void end_process_now(int status) {
    process_streams.flush_everything();
    ::_exit(status);
}

void execute_again(char** argv) {
    process_streams.flush_everything();
    process_streams.restore();
    // The resolved path, not /proc/self/exe itself: the new image takes its name from the path,
    // and pgrep, ps and killall look for "kivofeed", not "exe".
    const std::string path = own_executable_path();
    if (path.empty()) {
        std::fprintf(stderr, "[main][e]Restart failed: the program file is gone or unreadable\n");
        std::fflush(stderr);
        ::_exit(kExecFailedStatus);
    }
    ::execv(path.c_str(), argv);
    std::fprintf(stderr, "[main][e]Restart failed: execv %s: %s\n", path.c_str(),
                 std::strerror(errno));
    std::fflush(stderr);
    ::_exit(kExecFailedStatus);
}

}  // namespace kivo::decoder
