// A stand-in for the GPS time the reader stamps frames with.

#pragma once

#include <atomic>
#include <cstdint>

#include <sbs1tcp/reader/reader_thread.h>

namespace reader_test {

inline constexpr std::int64_t kUtcDay = 20000;  // days since 1970

// GPS time that agrees with every frame (on m_check's day) unless told otherwise; its stops
// and restarts are counted.
class FakeGps final : public kivo::decoder::ReaderGpsTime {
public:
    using Check = timekeeping::GPSTimeSupervisor::TodsCheck;

    bool valid() const override { return m_valid; }
    Check check(std::uint32_t tods) const override {
        return tods == m_far_tods ? Check{false, 0, kUtcDay} : m_check;
    }
    void stop() override {
        ++m_stops;
        m_valid = false;
    }
    void restart() override {
        ++m_restarts;
        m_valid = true;
    }
    std::atomic<bool> m_valid{true};
    Check m_check{true, 0, kUtcDay};
    std::uint32_t m_far_tods = 0xFFFFFFFF;  // frames of this time of day are far from GPS time
    std::atomic<int> m_stops{0};
    std::atomic<int> m_restarts{0};
};

}  // namespace reader_test
