// Starts child processes with their output on a pipe, waits for them and collects what they wrote,
// bounded in time and by the stop where a client's request started them.

#include "libcommon/util_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "fd_wait.h"
#include "libcommon/util_text.h"
#include "libdecode/file_io.h"

namespace util {

namespace {

using kivo::file_io::read_retrying;
using kivo::file_io::write_all;

using Clock = std::chrono::steady_clock;

constexpr int kChildFailure = 255;
constexpr const char* kShell = "/bin/bash";
// A child that has closed its output usually ends at once: its reap is looked for after waits
// that grow from the first to the longest.
constexpr std::chrono::milliseconds kFirstReapPause{1};
constexpr std::chrono::milliseconds kLongestReapPause{50};

// The path execv should run: cmd itself when it names a path, else the first executable match
// on PATH. Searched in the parent, since the child of a threaded process must not allocate.
std::string resolve_executable(const std::string& cmd) {
    if (cmd.empty() || cmd.find('/') != std::string::npos) {
        return cmd;
    }
    const char* path = ::getenv("PATH");
    const std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
        std::string candidate = dir + "/" + cmd;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return cmd;  // exec fails in the child and reports it like any other exec failure
}

// Everything below runs between fork and exec: async-signal-safe calls only.
void close_inherited_descriptors() {
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) {
        return;
    }
    rlimit limit{};
    rlim_t top = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        top = limit.rlim_cur;
    }
    for (rlim_t fd = 3; fd < top; ++fd) {
        ::close(static_cast<int>(fd));
    }
}

// The daemon ignores SIGPIPE and catches others; a program it starts gets every signal with its
// default action and none blocked, as from a shell. Caught signals reset at exec by themselves,
// ignored ones and the mask would not.
void reset_signals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        ::sigaction(sig, &action, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and gaps
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void run_child(int write_end, const char* dir, const char* path, char* const* argv,
                            bool own_group) {
    if (own_group) {
        // What it starts joins the group, so one kill ends them all.
        ::setpgid(0, 0);
    }
    reset_signals();
    for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
        if (write_end == target) {
            // dup2 onto itself would keep the close-on-exec flag.
            ::fcntl(target, F_SETFD, 0);
        } else if (::dup2(write_end, target) < 0) {
            ::_exit(kChildFailure);
        }
    }
    close_inherited_descriptors();
    if (dir != nullptr && ::chdir(dir) != 0) {
        ::_exit(kChildFailure);
    }
    ::execv(path, argv);
    const int error = errno;
    const char* text = ::strerrordesc_np(error);
    write_all(STDERR_FILENO, "exec: ", 6);
    if (text != nullptr) {
        write_all(STDERR_FILENO, text, std::strlen(text));
    }
    write_all(STDERR_FILENO, "\n", 1);
    ::_exit(kChildFailure);
}

int start_child(const std::string& cmd, std::span<const std::string> args, int* out_fd,
                std::optional<const std::string> dir, bool direct, bool own_group) {
    if (!args.empty() && !direct) {
        return -1;
    }
    // Everything the child needs is built before the fork.
    const std::string path = direct ? resolve_executable(cmd) : kShell;
    std::vector<std::string> words;
    if (direct) {
        words.push_back(cmd);
        words.insert(words.end(), args.begin(), args.end());
    } else {
        words = {"bash", "-c", cmd};
    }
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    int ends[2];
    // Close-on-exec, so that a child started by another thread meanwhile never holds this pipe.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    // Signals stay blocked until the child has reset their handlers: the daemon's handler must
    // never run in the child.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = ::fork();
    if (pid != 0) {
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    if (pid < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return -1;
    }
    if (pid == 0) {
        ::close(ends[0]);
        run_child(ends[1], dir ? dir->c_str() : nullptr, path.c_str(), argv.data(), own_group);
    }
    if (own_group) {
        // Also here, so a kill of the group cannot come before the child has made it; it fails
        // harmlessly once the child has run exec, which it does only after its own setpgid.
        ::setpgid(pid, pid);
    }
    ::close(ends[1]);
    if (out_fd != nullptr) {
        *out_fd = ends[0];
    } else {
        ::close(ends[0]);
    }
    return pid;
}

int exit_status_of(int wait_status) {
    return WIFSIGNALED(wait_status) ? -1 : WEXITSTATUS(wait_status);
}

// Appends what the child writes until the end of its output; false when the deadline passes or
// the stop is requested first.
bool read_to_end(int fd, Clock::time_point deadline, const kivo::libcommon::StopSignal* stop,
                 std::string& output) {
    char piece[512];
    // The deadline is looked at before every read: a child that keeps writing must not outlast it.
    while (Clock::now() < deadline) {
        if (libcommon_impl::wait_fd(fd, POLLIN, libcommon_impl::time_left(deadline), stop) != 1) {
            return false;
        }
        const ssize_t got = read_retrying(fd, piece, sizeof piece);
        if (got <= 0) {
            return true;
        }
        output.append(piece, static_cast<std::size_t>(got));
    }
    return false;
}

// The child's exit status as pclose2 gives it, once it has ended before the deadline or the
// stop; nothing while it still runs.
std::optional<int> reap_by(pid_t pid, Clock::time_point deadline,
                           const kivo::libcommon::StopSignal* stop) {
    for (auto pause = kFirstReapPause;; pause = std::min(2 * pause, kLongestReapPause)) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return exit_status_of(status);
        }
        if (done < 0 && errno != EINTR) {
            return -1;  // no longer this caller's child to wait for, nor to kill
        }
        if (Clock::now() >= deadline ||
            libcommon_impl::wait_fd(
                -1, POLLIN, std::min(pause, libcommon_impl::time_left(deadline)), stop) < 0) {
            return std::nullopt;
        }
    }
}

}  // namespace

int popen2(const std::string& cmd, std::span<const std::string> args, int* out_fd,
           std::optional<const std::string> dir, bool direct) {
    return start_child(cmd, args, out_fd, std::move(dir), direct, false);
}

int pclose2(int pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return exit_status_of(status);
}

std::string pexec2(const std::string& cmd, std::span<const std::string> args, int& exit_code,
                   bool direct) {
    std::string output;
    int fd = -1;
    const int pid = popen2(cmd, args, &fd, std::nullopt, direct);
    if (pid < 0) {
        exit_code = -1;
        return output;
    }
    char piece[512];
    ssize_t got;
    // A signal handler that runs meanwhile must not cut the output short.
    while ((got = read_retrying(fd, piece, sizeof piece)) > 0) {
        output.append(piece, static_cast<std::size_t>(got));
    }
    util::rtrim(output);
    ::close(fd);
    exit_code = pclose2(pid);
    return output;
}

std::string pexec2_bounded(const std::string& cmd, std::span<const std::string> args,
                           int& exit_code, const RunBound& bound) {
    std::string output;
    int fd = -1;
    const int pid = start_child(cmd, args, &fd, std::nullopt, true, true);
    if (pid < 0) {
        exit_code = -1;
        return output;
    }
    const auto deadline = Clock::now() + bound.limit;
    const bool read_whole = read_to_end(fd, deadline, bound.stop, output);
    ::close(fd);
    const std::optional<int> ended = read_whole ? reap_by(pid, deadline, bound.stop) : std::nullopt;
    if (!ended) {
        // Before the reap, so the group's id cannot have passed to other processes yet.
        ::kill(-pid, SIGKILL);
        pclose2(pid);
    }
    util::rtrim(output);
    exit_code = ended.value_or(-1);
    return output;
}

}  // namespace util
