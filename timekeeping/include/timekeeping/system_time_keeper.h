// The program's clock: the system clock corrected by a measured offset, and whether to trust it.

#pragma once

// The program's clock.

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <libcommon/impl/monitor_impl.h>

#include "timekeeping/clock_flags.h"
#include "timekeeping/ntp_client.h"

namespace kivo::libcommon {
class StopSignal;
}

namespace timekeeping {

// The program's clock: the system clock plus a signed offset in microseconds, measured by NTP
// or, on Radarcape-class hardware when NTP fails, by the service's time query. It never sets
// the system clock. Only the main thread synchronises and invalidates it; every thread reads
// the offset, the valid flag and whether it is synchronised for GPS time without a lock.
class SystemTimeKeeper {
public:
    using SteadyClock = std::chrono::steady_clock;

    // What one NTP measurement gave, with the client's two counters.
    struct NtpOutcome {
        libcommon::NtpResult<std::int64_t> offset{libcommon::NtpError::NO_RESPONSE};
        std::uint32_t dns_queries = 0;
        std::uint32_t ntp_queries = 0;
    };

    enum class Output { Stdout, LoggerInfo, LoggerError };

    // What the clock's behaviour rests on; empty members take the production defaults.
    struct Seams {
        std::function<SteadyClock::time_point()> steady_now;  // drift elapsed time
        std::function<timeval()> system_time;                 // gettimeofday
        // The `ntp-server` default: a numbered host of the public pool, drawn anew each attempt.
        std::function<std::string()> default_ntp_server;
        libcommon::NtpClientSettings ntp;  // port and waits of the NTP client
        // One measurement against the server; default: an NTPClient with `ntp`.
        std::function<NtpOutcome(const std::string& server)> measure_ntp;
        // The service's time query: 0 and the offset on success; default: a packet-protocol
        // endpoint over UDP (cprotocol::getSystemTimeOffset).
        std::function<int(const std::string& host, std::uint16_t port, std::int64_t& offset)>
            query_time_server;
        // Whether the program runs offline; default: "--offline" on the command line.
        std::function<bool()> offline;
        const std::atomic<std::uint8_t>* is_radarcape_hw = &g_is_radarcape_hw;
        std::atomic<std::uint8_t>* feed_timing_required = &g_feed_timing_required;
        libcommon_impl::MonitorImpl* monitor = nullptr;  // null: the process's status monitor
        std::function<void(Output, const std::string&)> print;  // default: stdout / logger
    };

    static constexpr std::int64_t kDriftLimit = 5000;  // microseconds per minute
    static constexpr std::int64_t kSetTimeLimitSeconds = 7200;
    // How long a synchronisation vouches for the clock against GPS time without another: a
    // clock free-running within the drift limit moves 3.6 s in that time.
    static constexpr std::chrono::hours kGpsSynchronisationLifetime{12};
    // How far the system clock's detected jumps may have carried the program's clock from its
    // last measurement while it still dates a GPS time of day: the nearest day is the right
    // one only within half a day.
    static constexpr std::chrono::hours kGpsDatingJumpLimit{12};

    // The process's clock, made on first use, not valid, offset 0.
    static SystemTimeKeeper& getInstance();

    SystemTimeKeeper();
    explicit SystemTimeKeeper(Seams seams);
    SystemTimeKeeper(const SystemTimeKeeper&) = delete;
    SystemTimeKeeper& operator=(const SystemTimeKeeper&) = delete;

    // The program's time as seconds and microseconds; returns the seconds.
    std::int64_t getTimeOfDay(timeval& time) const;
    std::int64_t getTime() const;
    bool isValid() const { return m_valid.load(std::memory_order_acquire); }
    std::int64_t offset() const { return m_offset.load(std::memory_order_acquire); }
    // Whether the clock may judge GPS time: from a successful synchronisation or a set time of
    // day until invalidateTime or 12 hours on the steady clock without another success. Unlike
    // the valid flag, a failed synchronisation leaves it as it is.
    bool isSynchronisedForGpsTime() const;
    // What dates a GPS time of day that carries no date: the program's seconds once a success
    // or a set time of day has measured the offset, while the jumps detected since the last
    // such add up to less than 12 hours either way; else the system clock's. No lapse of time
    // ends it: a clock free-running within the drift limit keeps its date for years.
    std::int64_t gpsDatingSeconds() const;

    // The system clock was seen to jump by `jump` (its advance less the steady clock's,
    // negative when it fell behind): clears the valid flag and the synchronisation for GPS
    // time, which a failed synchronisation cannot set again, only a success. The program's
    // clock moved with it, so the jump counts against dating by it until the next success; a
    // step undone cancels out.
    void invalidateTime(std::chrono::milliseconds jump);
    // Makes `time` the program's time unless it is more than 7200 whole seconds from the system
    // clock (then 0, nothing changed); 1 when accepted, and the clock is valid and synchronised
    // for GPS time.
    int setTimeOfDay(const timeval& time);
    // One synchronisation attempt: 1 success, 2 the NTP server asked to back off, 0 failure or
    // offline. Blocks for its queries (at most about 10 s of NTP plus the time query).
    int syncTime();
    void updateMonitorAfterSuccess(const char* source);

    // Ends the queries of a running or later syncTime at once; must outlive the clock's use.
    // The process-wide stop request until set.
    void setStopSignal(const kivo::libcommon::StopSignal* stop);

    // "{:+.3f}" of the microseconds in seconds: 1234567 gives "+1.235".
    static std::string formatMicrosecondsAsDouble(std::int64_t microseconds);
    // "--offline" alone or followed by "=" and any value.
    static bool isOfflineArgument(std::string_view argument);

    // Main-thread state, for the shell's status and for tests.
    std::uint32_t syncCount() const { return m_sync_count; }
    std::int64_t lastCorrection() const { return m_last_correction; }
    std::int64_t drift() const { return m_drift; }

private:
    void applySuccess(std::int64_t new_offset, SteadyClock::time_point reading);
    void recordFailure(const NtpOutcome& ntp);
    void markSynchronisedForGpsTime(SteadyClock::time_point reading);
    // The offset was just measured: GPS time of day is dated by it from now on.
    void markMeasured();
    void addNtpCounters(const NtpOutcome& ntp);
    std::int64_t systemMicroseconds() const;
    libcommon_impl::MonitorImpl& monitor() const;
    void print(Output where, const std::string& text) const;

    std::atomic<bool> m_valid{false};
    std::uint32_t m_sync_count = 0;
    std::atomic<std::int64_t> m_offset{0};
    std::int64_t m_last_correction = 0;
    std::int64_t m_drift = 0;
    SteadyClock::time_point m_first_success{};
    std::int64_t m_last_success_time = 0;
    // Set by invalidateTime, cleared by a success: the stale offset stays unvalidated.
    std::atomic<bool> m_invalidated{false};
    // Set with the steady reading of the success that set it, for the reader thread.
    std::atomic<bool> m_synchronised_for_gps{false};
    std::atomic<SteadyClock::rep> m_gps_synchronisation_ticks{0};
    // Set by the first success or set time of day, never cleared.
    std::atomic<bool> m_measured{false};
    // The signed sum of the jumps detected since the last success or set time of day, in
    // milliseconds. It only follows the system clock's own net step, so it needs no bound.
    std::atomic<std::int64_t> m_jumps_since_measured_ms{0};
    std::atomic<const kivo::libcommon::StopSignal*> m_stop{&kivo::libcommon::process_stop()};
    Seams m_seams;
};

}  // namespace timekeeping
