#include <sbs1tcp/daemon_parts.h>
#include <sbs1tcp/process_control.h>
#include <sbs1tcp/signup_wizard.h>

namespace kivo::decoder {

int PendingDaemonParts::run_wizard(bool reconfigure, bool uat) {
    return signup::start_wizard(reconfigure, uat);
}

void PendingDaemonParts::run_main_loop() {
    constexpr std::chrono::seconds kPass{2};
    while (!wait_for_stop(kPass)) {
    }
}

std::unique_ptr<DaemonParts> make_daemon_parts() {
    return std::make_unique<PendingDaemonParts>();
}

}  // namespace kivo::decoder
