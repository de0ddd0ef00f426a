// The process's clock: the steady clock and the program's time keeper.

#include <sbs1tcp/daemon/daemon_clock.h>

#include <timekeeping/system_time_keeper.h>

namespace kivo::decoder {

bool SystemDaemonClock::program_time(timeval& now) const {
    auto& keeper = timekeeping::SystemTimeKeeper::getInstance();
    keeper.getTimeOfDay(now);
    return keeper.isValid();
}

std::int64_t SystemDaemonClock::program_seconds() const {
    return timekeeping::SystemTimeKeeper::getInstance().getTime();
}

bool SystemDaemonClock::program_synchronised_for_gps_time() const {
    return timekeeping::SystemTimeKeeper::getInstance().isSynchronisedForGpsTime();
}

const DaemonClock& system_daemon_clock() {
    // Trivially destructible, so it outlives every thread that ends with the process.
    static const SystemDaemonClock clock;
    return clock;
}

}  // namespace kivo::decoder
