// Synchronises the program's clock by NTP or the service's time query, and judges its validity.

#include "timekeeping/system_time_keeper.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>

#include <fmt/format.h>

#include <libcommon/console_logger.h>
#include <libcommon/cprotocol.h>
#include <libcommon/monitor.h>
#include <libcommon/options.h>
#include <libcommon/service_hosts.h>

#include "timekeeping/timeval_utils.h"

namespace timekeeping {
namespace {

// A setting, not a configuration key: the public pool's numbered hosts.
constexpr const char* kNtpPoolPattern = "{}.pool.ntp.org";

// In milliseconds, the unit in which invalidateTime adds up the clock jumps.
constexpr std::int64_t kDatingJumpLimitMs =
    std::chrono::milliseconds(SystemTimeKeeper::kGpsDatingJumpLimit).count();

// Picks one of the pool hosts 0 to 3 at random. The generator is thread-local, so it is seeded
// once per thread and needs no lock.
std::string pick_pool_server() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return fmt::format(fmt::runtime(kNtpPoolPattern), generator() % 4);
}

// Starts at 1 to skip the program name. Unset arguments count as not offline.
bool offline_on_command_line() {
    const auto& args = libcommon_impl::ArgsData::instance();
    for (std::int32_t i = 1; args.argv != nullptr && i < args.argc; ++i) {
        if (args.argv[i] != nullptr && SystemTimeKeeper::isOfflineArgument(args.argv[i])) {
            return true;
        }
    }
    return false;
}

// Returns the protocol's result code; offset is written when that is 0 and otherwise keeps its
// value.
int query_service_time(const kivo::libcommon::StopSignal* stop, const std::string& host,
                       std::uint16_t port, std::int64_t& offset) {
    cprotocol endpoint;
    endpoint.setStopSignal(stop);
    // A failed connect leaves no socket, and the query then fails by itself.
    endpoint.connectUDP(host.c_str(), port);
    std::chrono::microseconds measured{0};
    const int result = endpoint.getSystemTimeOffset(measured);
    if (result == 0) {
        offset = measured.count();
    }
    return result;
}

void default_print(SystemTimeKeeper::Output where, const std::string& text) {
    switch (where) {
        case SystemTimeKeeper::Output::Stdout:
            std::fputs(text.c_str(), stdout);
            break;
        case SystemTimeKeeper::Output::LoggerInfo:
            // The text goes in as an argument, not as the format, so braces in it are not
            // interpreted.
            kivo::libcommon::info("{}", text);
            break;
        case SystemTimeKeeper::Output::LoggerError:
            kivo::libcommon::error("{}", text);
            break;
    }
}

}  // namespace

SystemTimeKeeper& SystemTimeKeeper::getInstance() {
    static SystemTimeKeeper instance;
    return instance;
}

SystemTimeKeeper::SystemTimeKeeper() : SystemTimeKeeper(Seams{}) {}

// Fills the empty hooks with the real clock, server choice, offline test and output, so these are
// called without a check. The NTP and time-server hooks may stay empty and are tested in syncTime.
SystemTimeKeeper::SystemTimeKeeper(Seams seams) : m_seams(std::move(seams)) {
    if (!m_seams.steady_now) {
        m_seams.steady_now = [] { return SteadyClock::now(); };
    }
    if (!m_seams.system_time) {
        m_seams.system_time = [] {
            timeval now{};
            ::gettimeofday(&now, nullptr);
            return now;
        };
    }
    if (!m_seams.default_ntp_server) {
        m_seams.default_ntp_server = pick_pool_server;
    }
    if (!m_seams.offline) {
        m_seams.offline = offline_on_command_line;
    }
    if (!m_seams.print) {
        m_seams.print = default_print;
    }
}

// The signal is not owned: it must stay alive while a synchronisation that has picked it up is
// running.
void SystemTimeKeeper::setStopSignal(const kivo::libcommon::StopSignal* stop) {
    m_stop.store(stop, std::memory_order_release);
}

std::int64_t SystemTimeKeeper::systemMicroseconds() const {
    return utils::timevalToMicroseconds(m_seams.system_time());
}

// Program time is system time plus the stored offset. The system clock itself is not set.
std::int64_t SystemTimeKeeper::getTimeOfDay(timeval& time) const {
    time = utils::microsecondsToTimeval(systemMicroseconds() + offset());
    return time.tv_sec;
}

std::int64_t SystemTimeKeeper::getTime() const {
    return (systemMicroseconds() + offset()) / 1'000'000;
}

// Requires a measurement that has not been invalidated and is younger than the lifetime. Its age
// is taken from the steady clock, so steps of the system clock do not distort it.
bool SystemTimeKeeper::isSynchronisedForGpsTime() const {
    if (!m_synchronised_for_gps.load(std::memory_order_acquire)) {
        return false;
    }
    const SteadyClock::time_point since{
        SteadyClock::duration{m_gps_synchronisation_ticks.load(std::memory_order_acquire)}};
    return m_seams.steady_now() - since < kGpsSynchronisationLifetime;
}

// Gives the seconds used to date GPS times. The program's clock is used once an offset has been
// measured, even if that was long ago, unless the jumps since then add up to the limit in either
// direction. Otherwise the system clock is used.
std::int64_t SystemTimeKeeper::gpsDatingSeconds() const {
    const std::int64_t jumps = m_jumps_since_measured_ms.load(std::memory_order_acquire);
    const bool dated_by_program = m_measured.load(std::memory_order_acquire) &&
                                  jumps > -kDatingJumpLimitMs && jumps < kDatingJumpLimitMs;
    return dated_by_program ? getTime() : systemMicroseconds() / 1'000'000;
}

void SystemTimeKeeper::markMeasured() {
    // The new offset was taken against the present system clock, so earlier jumps no longer matter
    // to it.
    m_jumps_since_measured_ms.store(0, std::memory_order_release);
    m_measured.store(true, std::memory_order_release);
}

void SystemTimeKeeper::markSynchronisedForGpsTime(SteadyClock::time_point reading) {
    // The reading is stored before the flag. isSynchronisedForGpsTime loads them the other way
    // round, so seeing the flag set means seeing this reading or a newer one.
    m_gps_synchronisation_ticks.store(reading.time_since_epoch().count(),
                                      std::memory_order_release);
    m_synchronised_for_gps.store(true, std::memory_order_release);
}

// Called with the size of a clock jump. The offset and m_measured are kept, so the program clock
// goes on running and gpsDatingSeconds can still use it after small jumps.
void SystemTimeKeeper::invalidateTime(std::chrono::milliseconds jump) {
    // Signed, so a step and its undoing cancel out, as they do on the program's clock.
    m_jumps_since_measured_ms.fetch_add(jump.count(), std::memory_order_acq_rel);
    // Remembered apart from m_valid, because recordFailure would otherwise restore validity from
    // the earlier successes.
    m_invalidated.store(true, std::memory_order_release);
    m_valid.store(false, std::memory_order_release);
    m_synchronised_for_gps.store(false, std::memory_order_release);
}

// Sets the program clock by storing the difference from system time. Returns 0 and changes nothing
// when that difference is over the limit, otherwise 1. The success count is not raised, so this
// does not serve as a reference for drift.
int SystemTimeKeeper::setTimeOfDay(const timeval& time) {
    const std::int64_t new_offset = utils::timevalToMicroseconds(time) - systemMicroseconds();
    if (std::llabs(new_offset / 1'000'000) > kSetTimeLimitSeconds) {
        return 0;
    }
    // Computed before the store below, since offset() must still return the old value.
    m_last_correction = new_offset - offset();
    m_offset.store(new_offset, std::memory_order_release);
    markMeasured();
    m_invalidated.store(false, std::memory_order_release);
    m_valid.store(true, std::memory_order_release);
    markSynchronisedForGpsTime(m_seams.steady_now());
    return 1;
}

// Writes seconds with a sign and three decimals: 1,234,567 becomes +1.235 and -500,000 becomes
// -0.500.
std::string SystemTimeKeeper::formatMicrosecondsAsDouble(std::int64_t microseconds) {
    return fmt::format("{:+.3f}", static_cast<double>(microseconds) / 1'000'000.0);
}

bool SystemTimeKeeper::isOfflineArgument(std::string_view argument) {
    constexpr std::string_view kOffline = "--offline";
    // Accepts the bare option or one followed by an equals sign, so a longer option such as
    // --offline-mode does not match. The size test comes first and keeps the index within the
    // text.
    return argument.starts_with(kOffline) &&
           (argument.size() == kOffline.size() || argument[kOffline.size()] == '=');
}

libcommon_impl::MonitorImpl& SystemTimeKeeper::monitor() const {
    return m_seams.monitor != nullptr ? *m_seams.monitor : Monitor::instance().impl;
}

void SystemTimeKeeper::print(Output where, const std::string& text) const {
    m_seams.print(where, text);
}

// Makes one synchronisation attempt: NTP first, then the service's time query on the hardware that
// has it. Returns 1 on success, 0 on failure or in an offline run, and 2 when the NTP server sent
// a kiss of death.
int SystemTimeKeeper::syncTime() {
    // Offline runs need no server, so nothing is resolved or opened for them.
    if (m_seams.offline()) {
        if (m_seams.feed_timing_required != nullptr) {
            m_seams.feed_timing_required->store(0, std::memory_order_release);
        }
        monitor().set("timing_time_last_attempt", getTime());
        monitor().set("timing_last_result", std::string("failure"));
        return 0;
    }

    const char* configured = libcommon_impl::lc_arg("ntp-server", nullptr);
    // A configured server takes precedence; without one a new default may be picked at each
    // attempt.
    const std::string server = configured != nullptr ? configured : m_seams.default_ntp_server();
    const auto* stop = m_stop.load(std::memory_order_acquire);

    print(Output::LoggerInfo, "[time][i]Synchronizing time via NTP");
    NtpOutcome ntp;
    if (m_seams.measure_ntp) {
        ntp = m_seams.measure_ntp(server);
    } else {
        auto settings = m_seams.ntp;
        settings.stop = stop;
        libcommon::NTPClient client(server, settings);
        ntp.offset = client.getSystemTimeOffset();
        ntp.dns_queries = client.get_dns_queries_counter();
        ntp.ntp_queries = client.get_ntp_queries_counter();
    }

    if (ntp.offset) {
        // The offset is in force before the monitor is updated, because the times published there
        // come from the corrected clock.
        applySuccess(ntp.offset.value(), m_seams.steady_now());
        addNtpCounters(ntp);
        updateMonitorAfterSuccess("NTP");
        return 1;
    }
    if (ntp.offset.error() == libcommon::NtpError::KISS_OF_DEATH) {
        // Leaves at once, without the fallback and without recordFailure, so the validity and
        // offset from before remain.
        return 2;
    }

    if (m_seams.is_radarcape_hw != nullptr &&
        m_seams.is_radarcape_hw->load(std::memory_order_acquire) != 0) {
        // Taken before the query, so the time spent waiting counts toward the age of the
        // measurement.
        const auto reading = m_seams.steady_now();
        print(Output::LoggerInfo, "[time][i]Synchronizing time with KIVO (NTP failed)");
        namespace hosts = kivo::libcommon::service_hosts;
        const std::string host =
            libcommon_impl::lc_arg(hosts::kTimeServerOption, hosts::kTimeServer);
        const auto port = static_cast<std::uint16_t>(std::strtoul(
            libcommon_impl::lc_arg(hosts::kTimeServerPortOption, hosts::kTimeServerPort), nullptr,
            10));
        std::int64_t offset_us = 0;
        const int result = m_seams.query_time_server
                               ? m_seams.query_time_server(host, port, offset_us)
                               : query_service_time(stop, host, port, offset_us);
        if (result == 0) {
            applySuccess(offset_us, reading);
            updateMonitorAfterSuccess("KIVO");
            return 1;
        }
    }

    recordFailure(ntp);
    return 0;
}

// Takes over a measured offset and decides whether the clock is valid. The first success is
// accepted as it is, having nothing to compare with; later ones must stay below the drift limit.
void SystemTimeKeeper::applySuccess(std::int64_t new_offset, SteadyClock::time_point reading) {
    ++m_sync_count;
    // Must precede the store, which replaces the value that offset() returns.
    m_last_correction = new_offset - offset();
    m_offset.store(new_offset, std::memory_order_release);
    markMeasured();
    m_invalidated.store(false, std::memory_order_release);
    // A drift beyond the limit still leaves an offset measured just now.
    markSynchronisedForGpsTime(reading);
    if (m_sync_count == 1) {
        print(Output::Stdout,
              fmt::format("[time][i]Time synchronized correctly, offset {} seconds\n",
                          formatMicrosecondsAsDouble(new_offset)));
        m_first_success = reading;
        m_valid.store(true, std::memory_order_release);
        return;
    }
    // A success within a second of the first still gets a drift figure: the correction is
    // judged as if a whole second had passed rather than divided by zero.
    const auto elapsed = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(reading - m_first_success).count(), 1);
    // In microseconds per minute: a correction of 30,000 with 600 s since the first success gives
    // 30,000 * 60 / 600 = 3,000, printed as +0.003. Multiplying first keeps the precision that
    // integer division would lose.
    m_drift = m_last_correction * 60 / elapsed;
    const bool steady = std::llabs(m_drift) < kDriftLimit;
    m_valid.store(steady, std::memory_order_release);
    print(Output::Stdout,
          fmt::format("[time][{}]Time synchronized{}, offset {} seconds, drift {} seconds/minute\n",
                      steady ? 'i' : 'e', steady ? " correctly" : "",
                      formatMicrosecondsAsDouble(new_offset), formatMicrosecondsAsDouble(m_drift)));
}

void SystemTimeKeeper::addNtpCounters(const NtpOutcome& ntp) {
    monitor().increment("dns_queries", ntp.dns_queries);
    monitor().increment("ntp_queries", ntp.ntp_queries);
}

// Publishes the failed attempt and decides whether the old offset may still be trusted; the offset
// itself is not changed.
void SystemTimeKeeper::recordFailure(const NtpOutcome& ntp) {
    monitor().set("timing_time_last_attempt", getTime());
    monitor().set("timing_last_result", std::string("failure"));
    addNtpCounters(ntp);
    print(Output::LoggerError, "[time][e]Failed to synchronize time");
    // An offset invalidated since its last success stays invalid until a new success.
    const bool keep = !m_invalidated.load(std::memory_order_acquire) && m_sync_count > 2 &&
                      std::llabs(m_drift) < kDriftLimit;
    m_valid.store(keep, std::memory_order_release);
    monitor().set("timing_is_valid", keep ? 1 : 0);
}

// Expects applySuccess to have run, as it publishes the offset, correction and validity stored
// there.
void SystemTimeKeeper::updateMonitorAfterSuccess(const char* source) {
    auto& status = monitor();
    const std::int64_t now = getTime();
    status.set("timing_time_last_attempt", now);
    status.set("timing_last_result", std::string("success"));
    status.set("timing_last_offset", formatMicrosecondsAsDouble(offset()));
    status.set("timing_last_drift", formatMicrosecondsAsDouble(m_last_correction));
    status.set("timing_is_valid", isValid() ? 1 : 0);
    // Computed before m_last_success_time is replaced, so it is the gap between the previous
    // success and this one.
    status.set("timing_time_since_last_success", now - m_last_success_time);
    m_last_success_time = now;
    status.set("timing_time_last_success", m_last_success_time);
    status.set("timing_source", std::string(source));
}

}  // namespace timekeeping
