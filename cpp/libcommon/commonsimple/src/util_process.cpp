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
#include <cstdio>
#include <cstring>
#include <mutex>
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
// A child that has closed its output usually ends at once: its end is looked for after waits
// that grow from the first to the longest.
constexpr std::chrono::milliseconds kFirstReapPause{1};
constexpr std::chrono::milliseconds kLongestReapPause{50};
// A bounded run's output is read a pipe's capacity at a time, so a program that writes fast
// costs few wake-ups.
constexpr std::size_t kBoundedReadPiece = 64 * 1024;
// How long a killed child may take to end. Its own wait, not cut by the stop: the stop is what
// killed it, and its reap must still fit within the process's prompt exit.
constexpr std::chrono::milliseconds kReapAfterKill{500};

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

enum class Piece { more, end, past_cap };

// Appends one piece of what the child writes; past `cap`, its first `cap` bytes are kept.
Piece read_piece(int fd, std::size_t cap, std::string& output) {
    // One byte past the cap shows that the output goes on.
    const std::size_t held = output.size();
    const std::size_t piece = std::min(kBoundedReadPiece, cap + 1 - held);
    if (output.capacity() < held + piece) {
        output.reserve(std::min(cap + 1, std::max(2 * output.capacity(), held + piece)));
    }
    output.resize(held + piece);
    const ssize_t got = read_retrying(fd, output.data() + held, piece);
    output.resize(held + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got <= 0) {
        return Piece::end;
    }
    if (output.size() > cap) {
        output.resize(cap);
        return Piece::past_cap;
    }
    return Piece::more;
}

// Appends what the child writes until the end of its output; false when the deadline passes, the
// stop is requested or the output grows past `cap`.
bool read_to_end(int fd, Clock::time_point deadline, const kivo::libcommon::StopSignal* stop,
                 std::size_t cap, std::string& output) {
    for (;;) {
        // The deadline is looked at before every read: a child that keeps writing must not
        // outlast it.
        if (Clock::now() >= deadline ||
            libcommon_impl::wait_fd(fd, POLLIN, libcommon_impl::time_left(deadline), stop) != 1) {
            // What had already arrived when the run was cut is part of its output.
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 0) == 1) {
                read_piece(fd, cap, output);
            }
            return false;
        }
        switch (read_piece(fd, cap, output)) {
            case Piece::more:
                break;
            case Piece::end:
                return true;
            case Piece::past_cap:
                return false;
        }
    }
}

enum class ChildState { running, ended, gone };

// Waits until the child has ended, the deadline has passed or the stop is requested, and leaves
// an ended child unreaped: while it is, no other process can take its id, nor so its group's.
// gone: no longer this caller's child.
ChildState wait_for_end(pid_t pid, Clock::time_point deadline,
                        const kivo::libcommon::StopSignal* stop) {
    for (auto pause = kFirstReapPause;; pause = std::min(2 * pause, kLongestReapPause)) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            if (info.si_pid == pid) {
                return ChildState::ended;
            }
        } else if (errno != EINTR) {
            return ChildState::gone;
        }
        if (Clock::now() >= deadline ||
            libcommon_impl::wait_fd(
                -1, POLLIN, std::min(pause, libcommon_impl::time_left(deadline)), stop) < 0) {
            return ChildState::running;
        }
    }
}

// Ends what is left of an ended child's group, then reaps the child: its exit status as pclose2
// gives it.
int kill_group_and_reap(pid_t pid) {
    // The group's id is the child's, never getpgid of the child: a child that moved itself may be
    // in the daemon's own group.
    ::kill(-pid, SIGKILL);
    return pclose2(pid);
}

// Killed children that had not ended within their wait, reaped by a later run or the stop.
std::mutex g_unreaped_mutex;
std::vector<pid_t> g_unreaped;

}  // namespace

void reap_unreaped_runs() {
    const std::lock_guard lock(g_unreaped_mutex);
    std::erase_if(g_unreaped, [](pid_t pid) {
        switch (wait_for_end(pid, Clock::now(), nullptr)) {
            case ChildState::running:
                return false;
            case ChildState::ended:
                ::kill(-pid, SIGKILL);
                ::waitpid(pid, nullptr, WNOHANG);
                return true;
            case ChildState::gone:
                return true;
        }
        return true;
    });
}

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
    reap_unreaped_runs();
    std::string output;
    int fd = -1;
    const int pid = start_child(cmd, args, &fd, std::nullopt, true, true);
    if (pid < 0) {
        exit_code = -1;
        return output;
    }
    const auto deadline = Clock::now() + bound.limit;
    const bool read_whole = read_to_end(fd, deadline, bound.stop, bound.output_cap, output);
    ::close(fd);
    ChildState state = read_whole ? wait_for_end(pid, deadline, bound.stop) : ChildState::running;
    const bool killed = state == ChildState::running;
    if (killed) {
        // The child itself too: it may have left the group.
        ::kill(pid, SIGKILL);
        ::kill(-pid, SIGKILL);
        state = wait_for_end(pid, Clock::now() + kReapAfterKill, nullptr);
    }
    exit_code = -1;
    if (state == ChildState::ended) {
        const int status = kill_group_and_reap(pid);
        exit_code = killed ? -1 : status;
    } else if (state == ChildState::running) {
        std::fprintf(stderr, "[process][e]Child %d has not ended %lld ms after its kill\n", pid,
                     static_cast<long long>(kReapAfterKill.count()));
        const std::lock_guard lock(g_unreaped_mutex);
        g_unreaped.push_back(pid);
    }
    util::rtrim(output);
    return output;
}

}  // namespace util
