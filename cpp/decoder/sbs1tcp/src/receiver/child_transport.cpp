// Runs a decoder program as a child and reads its output as the receiver's stream.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <span>
#include <thread>

#include <libcommon/stop_signal.h>
#include <libcommon/util_process.h>

#include "receiver/fd_transport.h"
#include "receiver/transports.h"

namespace kivo::decoder::receiver {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kExitPoll{10};

// Closing the transport ends the program: SIGTERM first, then SIGKILL if it outlives the grace
// time, each followed by a bounded wait.
class ChildTransport final : public FdTransport {
public:
    ChildTransport(int fd, pid_t pid, const kivo::libcommon::StopSignal* stop,
                   ChildStopTiming timing)
        : FdTransport(fd, stop), m_pid(pid), m_stop(stop), m_timing(timing) {}
    // This runs before the FdTransport destructor, so the child is dealt with while the base part
    // still exists.
    ~ChildTransport() override { end_child(); }

    TransportKind kind() const override { return TransportKind::child_process; }
    // Its output is read; nothing leads into it.
    long write(const std::uint8_t*, std::size_t) override { return -1; }

private:
    // WNOHANG makes waitpid return 0 while the child still runs. ECHILD means there is no such
    // child left to wait for, for example because it was collected elsewhere, and counts as gone.
    bool reaped() {
        int status = 0;
        const pid_t got = ::waitpid(m_pid, &status, WNOHANG);
        return got == m_pid || (got < 0 && errno == ECHILD);
    }

    bool stopping() const { return m_stop != nullptr && m_stop->requested(); }

    // True once the child is gone; at the orderly stop the wait is cut to its shorter bound.
    bool wait_for_exit(milliseconds limit) {
        const auto start = steady_clock::now();
        for (;;) {
            if (reaped()) {
                return true;
            }
            // The bound is worked out anew each round, so a stop requested during the wait also
            // shortens it. With a limit of 5000 ms and an orderly grace of 1000 ms, a stop at 2000
            // ms ends the wait at that round's check.
            const milliseconds allowed =
                stopping() ? std::min(limit, m_timing.orderly_grace) : limit;
            if (steady_clock::now() - start >= allowed) {
                return false;
            }
            std::this_thread::sleep_for(kExitPoll);
        }
    }

    void end_child() {
        // A child that has already exited is collected here and gets no signal, as its process
        // number may by then belong to another process.
        if (reaped()) {
            return;
        }
        const auto pid = static_cast<unsigned>(m_pid);
        std::printf("[main][i]Terminating child process %u with SIGTERM\n", pid);
        ::kill(m_pid, SIGTERM);
        if (wait_for_exit(m_timing.grace)) {
            return;
        }
        std::printf("Could not terminate child process %u with SIGTERM, trying SIGKILL\n", pid);
        ::kill(m_pid, SIGKILL);
        if (wait_for_exit(m_timing.kill_wait)) {
            return;
        }
        std::printf("[main][e]Could not kill child process %u!\n", pid);
        util::pclose2(m_pid);
    }

    pid_t m_pid;
    // Not owned and possibly null; when set, it must outlive the transport.
    const kivo::libcommon::StopSignal* m_stop;
    ChildStopTiming m_timing;
};

}  // namespace

std::unique_ptr<ReceiverTransport> start_child(const std::vector<std::string>& words,
                                               const std::optional<std::string>& directory,
                                               const kivo::libcommon::StopSignal* stop,
                                               ChildStopTiming timing) {
    // front() and subspan(1) below need at least one word.
    if (words.empty()) {
        return nullptr;
    }
    int fd = -1;
    // The first word is the program and the rest are its arguments.
    const int pid = util::popen2(words.front(), std::span(words).subspan(1), &fd, directory, true);
    if (pid < 0) {
        return nullptr;
    }
    // No ChildTransport exists yet to end the started child, so it is handed to pclose2 here.
    if (fd < 0) {
        util::pclose2(pid);
        return nullptr;
    }
    return std::make_unique<ChildTransport>(fd, pid, stop, timing);
}

}  // namespace kivo::decoder::receiver
