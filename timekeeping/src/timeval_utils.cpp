// Timeval arithmetic through signed 64-bit microseconds.

#include "timekeeping/timeval_utils.h"

namespace timekeeping::utils {

// Turns a timeval into one integer count of microseconds and back, so the operators add and
// subtract plain integers and the carry between the two fields comes out of the division.
std::int64_t timevalToMicroseconds(const timeval& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000 +
           static_cast<std::int64_t>(time.tv_usec);
}

// Division truncates toward zero, so a negative total makes both fields negative: -1'500'000 gives
// tv_sec -1 and tv_usec -500'000.
timeval microsecondsToTimeval(std::int64_t microseconds) {
    timeval time{};
    time.tv_sec = static_cast<decltype(time.tv_sec)>(microseconds / 1'000'000);
    time.tv_usec = static_cast<decltype(time.tv_usec)>(microseconds % 1'000'000);
    return time;
}

timeval operator+(const timeval& time, std::int64_t microseconds) {
    return microsecondsToTimeval(timevalToMicroseconds(time) + microseconds);
}

timeval operator-(const timeval& time, std::int64_t microseconds) {
    return microsecondsToTimeval(timevalToMicroseconds(time) - microseconds);
}

timeval operator-(const timeval& a, const timeval& b) {
    return microsecondsToTimeval(timevalToMicroseconds(a) - timevalToMicroseconds(b));
}

}  // namespace timekeeping::utils
