// Timed waits of the main thread that end early on a stop request.

#pragma once

#include <chrono>

namespace kivo::libcommon {
class StopSignal;
}

namespace kivo::decoder {

// The main thread's waits: each ends early when a stop is requested.
class StopWait {
public:
    virtual ~StopWait() = default;
    virtual bool stop_requested() const = 0;
    // Waits for the whole duration (going on after signals); false when a stop ended it or had
    // been requested before.
    virtual bool wait(std::chrono::milliseconds duration) = 0;
};

// Waits on a stop request's descriptor with poll(), timed on the steady clock.
class StopSignalWait final : public StopWait {
public:
    explicit StopSignalWait(const kivo::libcommon::StopSignal& stop) : m_stop(stop) {}
    bool stop_requested() const override;
    bool wait(std::chrono::milliseconds duration) override;

private:
    const kivo::libcommon::StopSignal& m_stop;
};

// The main thread's wait on the process-wide stop request (or the cleared run flag). Seeing a
// stop that a signal handler could only begin, it completes the request, so condition waits of
// other threads end too.
class ProcessStopWait final : public StopWait {
public:
    bool stop_requested() const override;
    bool wait(std::chrono::milliseconds duration) override;
};

}  // namespace kivo::decoder
