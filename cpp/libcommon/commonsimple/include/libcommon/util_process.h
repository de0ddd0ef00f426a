#pragma once

// Child processes and their output.

#include <chrono>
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
};

// As pexec2 with direct set, for programs a client's request starts: the child leads a process
// group of its own, and once the limit has passed or the stop is requested that whole group is
// killed (SIGKILL) and the child reaped, even where a process it left behind holds the output
// open. exit_code is then -1; the output is what arrived before.
std::string pexec2_bounded(const std::string& cmd, std::span<const std::string> args,
                           int& exit_code, const RunBound& bound);

}  // namespace util
