#include <sbs1tcp/daemon_parts.h>
#include <sbs1tcp/process_control.h>
#include <sbs1tcp/signup_wizard.h>

namespace kivo::decoder {

int PendingDaemonParts::run_wizard(bool reconfigure, bool uat) {
    return signup::start_wizard(reconfigure, uat);
}

void PendingDaemonParts::make_feed_objects(std::uint32_t /*reconfigure_period_sec*/) {
    // The period is the feed-configuration threads', which start the sender; they are not
    // part of this build yet.
    m_feed = kivo::decoder::make_feed_objects(nullptr);
}

void PendingDaemonParts::stop_processing_and_feed() {
    stop_feed_objects(m_feed);
}

void PendingDaemonParts::run_main_loop() {
    constexpr std::chrono::seconds kPass{2};
    while (!wait_for_stop(kPass)) {
    }
}

}  // namespace kivo::decoder
