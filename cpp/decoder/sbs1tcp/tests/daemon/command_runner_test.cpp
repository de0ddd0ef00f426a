// The system command runner: absolute paths only, arguments passed without a shell.

#include <sbs1tcp/daemon/command_runner.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::decoder {
namespace {

TEST(SystemCommandRunner, RunsByAbsolutePathWithoutAShell) {
    // A shell would expand the variable; an argument vector passes it through as text.
    const std::vector<std::string> args{"$HOME;", "two words"};
    const CommandResult result = system_command_runner().run("/bin/echo", args);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, "$HOME; two words");
}

TEST(SystemCommandRunner, MissingOrRelativeProgramFails) {
    const std::vector<std::string> none;
    EXPECT_NE(system_command_runner().run("/nonexistent/rmmod", none).exit_code, 0);
    EXPECT_EQ(system_command_runner().run("echo", none).exit_code, -1);
    EXPECT_EQ(system_command_runner().run("/bin/false", none).exit_code, 1);
}

}  // namespace
}  // namespace kivo::decoder
