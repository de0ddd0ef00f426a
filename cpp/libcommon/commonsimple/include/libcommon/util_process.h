#pragma once

// Child processes and their output.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "libcommon/stop_signal.h"

// Child processes with their standard output and error on a pipe. A child gets only the
// descriptors 0, 1 and 2; every other descriptor of the program is closed in it before exec.
namespace util {

// Starts cmd with its output and error on a pipe. direct: cmd runs itself with the argument
// vector cmd, args... (searched on PATH unless it holds a slash); otherwise cmd is a command
// line for "/bin/bash" "-c", built only from the program's own text, and args must be empty.
// The pipe's read end goes to *out_fd (the caller closes it) or is closed when out_fd is null.
// A directory the child cannot enter, or an exec that fails, ends it with status 255.
// Returns the child's process id, or -1.
int popen2(const std::string& cmd, std::span<const std::string> args, int* out_fd,
           std::optional<const std::string> dir, bool direct);

// Waits for the child: its exit status (0..255), or -1 when a signal ended it.
int pclose2(int pid);

// Runs the child to its end and returns everything it wrote to its output and error, with
// trailing control characters and blanks removed. exit_code: as pclose2, -1 also when it could
// not be started. No time-out: a child that never ends blocks the caller.
std::string pexec2(const std::string& cmd, std::span<const std::string> args, int& exit_code,
                   bool direct);

// What ends a bounded run before its program does.
struct RunBound {
    std::chrono::milliseconds limit{30000};
    // Null: only the limit.
    const kivo::libcommon::StopSignal* stop = nullptr;
    // The most output kept: a program that writes more is killed there.
    std::size_t output_cap = 1024 * 1024;
};

// As pexec2 with direct set, for programs a client's request starts: the child leads a process
// group of its own. Once the limit has passed, the stop is requested or the output has passed
// its cap, the child and that group are killed (SIGKILL), even where a process it left behind
// holds the output open or the child has moved to another group; exit_code is then -1 and the
// output is what arrived before, at most the cap. However the run ends, what is left of the
// group is killed before the child is reaped, so background work a program leaves in its group
// ends with its run; one that moved itself to another group is beyond it. A killed child that
// has not ended within 500 ms of its own (the stop does not cut them) is logged and left to
// reap_unreaped_runs.
std::string pexec2_bounded(const std::string& cmd, std::span<const std::string> args,
                           int& exit_code, const RunBound& bound);

// Reaps the killed children of bounded runs that had not ended within their wait, each by its
// own id, never another part's child. Every bounded run calls it first; the stop calls it too.
void reap_unreaped_runs();

}  // namespace util
