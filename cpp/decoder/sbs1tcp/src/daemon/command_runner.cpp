// Starts real child processes for the command seam.

#include <sbs1tcp/daemon/command_runner.h>

#include <libcommon/util_process.h>

namespace kivo::decoder {
namespace {

// A relative name would be searched on PATH, which the caller must not depend on.
bool is_absolute(const std::string& program) {
    return !program.empty() && program.front() == '/';
}

class SystemCommandRunner final : public CommandRunner {
public:
    CommandResult run(const std::string& program, std::span<const std::string> args) override {
        CommandResult result;
        if (is_absolute(program)) {
            result.output = util::pexec2(program, args, result.exit_code, true);
        }
        return result;
    }
    CommandResult run_bounded(const std::string& program, std::span<const std::string> args,
                              const util::RunBound& bound) override {
        CommandResult result;
        if (is_absolute(program)) {
            result.output = util::pexec2_bounded(program, args, result.exit_code, bound);
        }
        return result;
    }
};

}  // namespace

CommandRunner& system_command_runner() {
    static SystemCommandRunner runner;
    return runner;
}

}  // namespace kivo::decoder
