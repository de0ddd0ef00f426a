// Runs platform commands without a shell, behind one seam tests can replace.

#pragma once

#include <span>
#include <string>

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
};

// The runner that starts real child processes.
CommandRunner& system_command_runner();

}  // namespace kivo::decoder
