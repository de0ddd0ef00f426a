/*
 * Provides waits that a stop request can cut short, one watching a given stop signal and one the
 * state of the whole process. In both, wait returns true when the full time has passed and false
 * when a stop came first.
 */
#include <sbs1tcp/stop_wait.h>

#include <poll.h>

#include <algorithm>
#include <thread>

#include <libcommon/stop_signal.h>
#include <sbs1tcp/process_control.h>

namespace kivo::decoder {

bool StopSignalWait::stop_requested() const {
    return m_stop.requested();
}

bool StopSignalWait::wait(std::chrono::milliseconds duration) {
    using Clock = std::chrono::steady_clock;
    // Without a descriptor the flag is looked at between short slices.
    constexpr std::chrono::milliseconds kSlice{50};
    const auto deadline = Clock::now() + duration;
    while (!m_stop.requested()) {
        // Rounded up, so that 0.4 ms left still waits 1 ms; rounding down would give 0 and end the
        // wait too early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return true;
        }
        if (m_stop.fd() < 0) {
            std::this_thread::sleep_for(std::min(left, kSlice));
            continue;
        }
        // The result can be ignored because the loop checks flag and deadline again, also after an
        // interruption. The cap keeps the value within an int, and a longer wait simply takes
        // several rounds.
        pollfd ready{m_stop.fd(), POLLIN, 0};
        ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 1'000'000)));
    }
    return false;
}

bool ProcessStopWait::stop_requested() const {
    return !g_working.load() || kivo::libcommon::process_stop().requested();
}

bool ProcessStopWait::wait(std::chrono::milliseconds duration) {
    // wait_for_stop reports true for a stop, the opposite of what this interface promises.
    return !wait_for_stop(duration);
}

}  // namespace kivo::decoder
