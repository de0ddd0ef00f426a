// A command runner answering from a table, for the tests of what the daemon runs.

#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include <sbs1tcp/daemon/command_runner.h>

// Answers each command line ("program arg ...") from a table and records what was run. A
// command that is not in the table fails as a missing program does.
class FakeCommandRunner : public kivo::decoder::CommandRunner {
public:
    kivo::decoder::CommandResult run(const std::string& program,
                                     std::span<const std::string> args) override {
        std::string line = program;
        for (const std::string& arg : args) {
            line += ' ' + arg;
        }
        m_commands.push_back(line);
        const auto found = answers.find(line);
        return found != answers.end() ? found->second : kivo::decoder::CommandResult{};
    }

    const std::vector<std::string>& commands() const { return m_commands; }

    std::map<std::string, kivo::decoder::CommandResult> answers;

private:
    std::vector<std::string> m_commands;
};
