#pragma once

#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <sbs1tcp/command_runner.h>

// Answers platform commands from a table and records every call; a command without an answer
// fails as a missing program would.
class FakeCommandRunner : public kivo::decoder::CommandRunner {
public:
    struct Call {
        std::string program;
        std::vector<std::string> args;
    };

    void answer(const std::string& program, int exit_code, std::string output) {
        m_answers[program] = {exit_code, std::move(output)};
    }

    kivo::decoder::CommandResult run(const std::string& program,
                                     std::span<const std::string> args) override {
        calls.push_back({program, {args.begin(), args.end()}});
        const auto found = m_answers.find(program);
        return found != m_answers.end() ? found->second : kivo::decoder::CommandResult{};
    }

    std::vector<Call> calls;

private:
    std::map<std::string, kivo::decoder::CommandResult> m_answers;
};
