// Runs platform commands without a shell, behind one seam tests can replace.

#pragma once

#include <span>
#include <string>

#include <libcommon/util_process.h>

namespace kivo::decoder {

// Platform commands (systemctl, journalctl, pgrep, rmmod, netstat, grep) run through this one
// seam, by absolute path and without a shell, so tests replace them with a fake and a missing
// or failing command simply takes the caller's failure path.
struct CommandResult {
    // The command's exit status (0..255); -1 when it could not be started or a signal ended it.
    int exit_code = -1;
    // Everything it wrote to standard output and error, trailing blanks and line ends removed.
    std::string output;
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Runs `program` (an absolute path) with `args` and waits for it to end.
    virtual CommandResult run(const std::string& program, std::span<const std::string> args) = 0;
    // As run, for a program a client's request starts: it is killed with what it started once
    // the bound's limit has passed, its stop is requested or its output has passed the bound's
    // cap (exit_code -1, the output so far, at most the cap).
    // Runners that answer at once need not know the bound.
    virtual CommandResult run_bounded(const std::string& program, std::span<const std::string> args,
                                      const util::RunBound& bound) {
        static_cast<void>(bound);
        return run(program, args);
    }
};

// The runner that starts real child processes.
CommandRunner& system_command_runner();

}  // namespace kivo::decoder
