// Waits on the stop request's descriptor, timed on the steady clock.

#include <sbs1tcp/daemon/stop_wait.h>

#include <libcommon/stop_signal.h>
#include <sbs1tcp/daemon/process_control.h>

namespace kivo::decoder {

bool StopSignalWait::stop_requested() const {
    return m_stop.requested();
}

bool StopSignalWait::wait(std::chrono::milliseconds duration) {
    // Ends on this request or any request it follows, a signal handler's half of one included.
    return !m_stop.wait_for(duration);
}

bool ProcessStopWait::stop_requested() const {
    return !g_working.load() || kivo::libcommon::process_stop().requested();
}

bool ProcessStopWait::wait(std::chrono::milliseconds duration) {
    return !wait_for_stop(duration);
}

}  // namespace kivo::decoder
