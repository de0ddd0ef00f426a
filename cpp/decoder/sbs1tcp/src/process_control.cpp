/*
 * Stops and restarts the process. A stop clears g_working and then writes a byte to a pipe;
 * wait_for_stop sleeps on the pipe's other end until the flag is down or its time has run out.
 * Both ways out, end_process_now and execute_again, flush the output and leave without running
 * destructors or atexit handlers. A restart gets the original stdout and stderr back only if
 * save_standard_streams ran before they were redirected.
 */
#include <sbs1tcp/process_control.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <libcommon/console_logger.h>
#include <libcommon/monitor.h>
#include <libcommon/output_filter.h>

namespace kivo::decoder {

std::atomic<bool> g_working{true};
std::atomic<bool> g_restart{false};

namespace {

// The self-pipe that wakes the main thread's waits: the signal handler may only write.
int g_wake_read = -1;
int g_wake_write = -1;

std::atomic<bool> g_output_filter_installed{false};

int g_saved_stdout = -1;
int g_saved_stderr = -1;

constexpr int kExecFailedStatus = 1;
constexpr int kForcedStatus = 245;

void make_wake_pipe() {
    if (g_wake_read >= 0) {
        return;
    }
    int fds[2];
    // Both ends are non-blocking: the signal handler must not hang on a full pipe, and
    // drain_wake_pipe reads until nothing is left, which would block forever on an ordinary
    // descriptor.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        g_wake_read = fds[0];
        g_wake_write = fds[1];
    }
}

void wake_main_thread() {
    if (g_wake_write >= 0) {
        const char byte = 1;
        // A write that fails because the pipe is full loses nothing, as the bytes already in it
        // wake the poll.
        [[maybe_unused]] const ssize_t ignored = ::write(g_wake_write, &byte, 1);
    }
}

void write_stdout(const char* text) {
    [[maybe_unused]] const ssize_t ignored = ::write(STDOUT_FILENO, text, std::strlen(text));
}

void drain_wake_pipe() {
    char buffer[64];
    while (::read(g_wake_read, buffer, sizeof buffer) > 0) {
    }
}

void flush_everything() {
    // The second flush picks up whatever the logger printed while shutting down, and the filter is
    // removed last so that it is still in place for that text.
    std::fflush(nullptr);
    kivo::libcommon::ConsoleLogger::shutdown();
    std::fflush(nullptr);
    if (g_output_filter_installed.exchange(false)) {
        OutputFilter::instance().clr_output_filter();
    }
}

}  // namespace

void note_output_filter_installed() {
    g_output_filter_installed = true;
}

void global_terminate() {
    Monitor::instance().impl.set("shutdown", "yes");
    g_working.store(false);
    wake_main_thread();
}

void sighandler(int sig) {
    // SIGHUP, SIGUSR1 and SIGUSR2 end here, so they no longer kill the process as their default
    // action would.
    if (sig != SIGINT && sig != SIGTERM) {
        return;
    }
    // The writes below can change errno, which the interrupted code may be about to read.
    const int saved_errno = errno;
    // One exchange, so two signals arriving on two threads at once cannot both be the first.
    if (!g_working.exchange(false)) {
        // The flag is also down after global_terminate, so in that case even the first signal ends
        // the process here.
        write_stdout("[main][i]Forcing process termination\n");
        ::_exit(kForcedStatus);
    }
    write_stdout("[main][i]Terminating on user request\n");
    if (sig == SIGINT) {
        std::signal(SIGINT, SIG_DFL);  // a second Ctrl-C ends the process by the signal
    }
    wake_main_thread();
    errno = saved_errno;
}

void install_signal_handlers() {
    make_wake_pipe();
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
    make_wake_pipe();
    const auto deadline = Clock::now() + timeout;
    while (g_working.load()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast drops fractions, so less than a millisecond left counts as zero and ends the
        // wait.
        if (left.count() <= 0) {
            break;
        }
        pollfd wake{g_wake_read, POLLIN, 0};
        // An interrupted poll returns -1 and goes round the loop, where the flag and the time left
        // are looked at again.
        if (::poll(&wake, 1, static_cast<int>(left.count())) > 0) {
            drain_wake_pipe();
        }
    }
    return !g_working.load();
}

void save_standard_streams() {
    if (g_saved_stdout < 0) {
        // Asking for descriptor 3 or above keeps the copies clear of the standard three.
        g_saved_stdout = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        g_saved_stderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    }
}

void end_process_now(int status) {
    flush_everything();
    ::_exit(status);
}

void execute_again(char** argv) {
    flush_everything();
    // dup2 clears close-on-exec on the target, so the new image inherits the original streams.
    if (g_saved_stdout >= 0) {
        ::dup2(g_saved_stdout, STDOUT_FILENO);
    }
    if (g_saved_stderr >= 0) {
        ::dup2(g_saved_stderr, STDERR_FILENO);
    }
    ::execv("/proc/self/exe", argv);
    // Reached only when execv fails, since on success it does not return.
    std::fprintf(stderr, "[main][e]Restart failed: execv: %s\n", std::strerror(errno));
    std::fflush(stderr);
    ::_exit(kExecFailedStatus);
}

}  // namespace kivo::decoder
