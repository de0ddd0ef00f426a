// Starts real child processes for the command seam.

#include <sbs1tcp/daemon/command_runner.h>

#include <libcommon/util_process.h>

namespace kivo::decoder {
namespace {

class SystemCommandRunner final : public CommandRunner {
public:
    CommandResult run(const std::string& program, std::span<const std::string> args) override {
        CommandResult result;
        // A relative name would be searched on PATH, which the caller must not depend on.
        if (program.empty() || program.front() != '/') {
            return result;
        }
        result.output = util::pexec2(program, args, result.exit_code, true);
        return result;
    }
};

}  // namespace

CommandRunner& system_command_runner() {
    static SystemCommandRunner runner;
    return runner;
}

}  // namespace kivo::decoder
