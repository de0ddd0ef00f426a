// The daemon with the platform commands stood in for, so tests can drive the sign-up wizard
// from a terminal: pgrep finds nothing (other tests' decoders must not count), systemctl says
// the service is disabled and then enables and restarts it. Each command is printed, so the
// test sees what would have run.
#include <cstdio>

#include <sbs1tcp/daemon/daemon.h>
#include <sbs1tcp/daemon/daemon_parts.h>
#include <sbs1tcp/daemon/startup.h>
#include <sbs1tcp/signup/signup_wizard.h>

#include "support/fake_command_runner.h"

namespace {

class PrintingRunner : public FakeCommandRunner {
public:
    PrintingRunner() {
        for (const char* service : {"kivofeed", "dazeded-adur"}) {
            const std::string unit = std::string(" ") + service;
            answers["/usr/bin/systemctl is-enabled" + unit] = {1, "disabled"};
            answers["/usr/bin/systemctl enable" + unit] = {0, ""};
            answers["/usr/bin/systemctl restart" + unit] = {0, ""};
        }
    }
    kivo::decoder::CommandResult run(const std::string& program,
                                     std::span<const std::string> args) override {
        const kivo::decoder::CommandResult result = FakeCommandRunner::run(program, args);
        std::printf("[fake-runner] %s\n", commands().back().c_str());
        std::fflush(stdout);
        return result;
    }
};

class WizardTestParts : public kivo::decoder::Daemon {
public:
    int run_wizard(bool reconfigure, bool uat) override {
        return kivo::decoder::signup::start_wizard(reconfigure, uat, m_runner);
    }

private:
    PrintingRunner m_runner;
};

}  // namespace

int main(int argc, char** argv) {
    WizardTestParts parts;
    return kivo::decoder::init_sbs1tcp(argc, argv, parts);
}
