// The legacy feed's batcher: its settings, start and stop, and the batches the network side takes.

#include "bs/bs_context.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <stdexcept>

#include <libcommon/console_logger.h>
#include <libcommon/monitor.h>
#include <libcommon/options.h>
#include <libcommon/service_hosts.h>
#include <libcommon/stats_collector.h>
#include <timekeeping/system_time_keeper.h>

namespace bs {

namespace {

std::int64_t program_seconds() {
    return timekeeping::SystemTimeKeeper::getInstance().getTime();
}

// Whatever is still queued must reach standard output before the process is gone.
void flush_and_exit(int status) {
    // _exit flushes no stdio buffers and runs no exit handlers, so this has to be done by hand.
    std::fflush(stdout);
    std::fflush(stderr);
    kivo::libcommon::ConsoleLogger::shutdown();
    ::_exit(status);
}

// Clamps instead of wrapping: where long has 64 bits, 3000000000 becomes 2147483647, not a
// negative number.
std::int32_t to_seconds32(long value) {
    return static_cast<std::int32_t>(std::clamp<long>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

BSContext::Seams with_defaults(BSContext::Seams seams) {
    if (!seams.steady_now) {
        seams.steady_now = [] { return BSContext::SteadyClock::now(); };
    }
    if (!seams.time_source) {
        seams.time_source = program_seconds;
    }
    if (!seams.terminate_process) {
        seams.terminate_process = flush_and_exit;
    }
    // This length is the divisor wherever elapsed time is turned into whole seconds, so it must be
    // above zero.
    if (seams.second <= BSContext::SteadyClock::duration::zero()) {
        seams.second = std::chrono::seconds(1);
    }
    return seams;
}

}  // namespace

// The stop signal reads m_seams, not the parameter, which has been moved from by then; this relies
// on m_seams being declared first.
BSContext::BSContext(PayloadType type, Seams seams)
    : m_seams(with_defaults(std::move(seams))),
      m_payload_type(type),
      m_link_stop(m_seams.outer_stop) {
    if (m_payload_type != PayloadType::PROTOBUF) {
        throw std::runtime_error("Only protobuf payload type is supported!");
    }
    // Both timers count from construction, so the first cut waits a ground interval and the first
    // full one a whole interval.
    m_last_full_push = m_last_partial_push = steady_now();
}

BSContext::~BSContext() = default;

std::shared_ptr<BSContext> create_network_context(BSContext::PayloadType type,
                                                  BSContext::Seams seams) {
    return std::make_shared<BSContext>(type, std::move(seams));
}

int BSContext::enable_monitor(Monitor* monitor) {
    return enable_monitor(monitor != nullptr ? &monitor->impl : nullptr);
}

int BSContext::enable_monitor(libcommon_impl::MonitorImpl* monitor) {
    if (monitor == nullptr) {
        return -1;
    }
    const std::unique_lock lock(m_lock);
    // The pointer is borrowed: the monitor must outlive its use by the connection, which loads it
    // without the lock.
    m_monitor.store(monitor);
    monitor->set_autowrite_interval(1);
    return 0;
}

void BSContext::enable_stats(const char* feed_id, char type, bool start) {
    constexpr long kUploadIntervalSeconds = 600;
    namespace hosts = kivo::libcommon::service_hosts;
    // No host keeps the collector's own, which is none: the upload stays off.
    const char* host = libcommon_impl::lc_arg(hosts::kStatisticsHostOption, hosts::kStatisticsHost);
    const std::unique_lock lock(m_lock);
    stats::configure(*host != '\0' ? host : nullptr, nullptr, kUploadIntervalSeconds, feed_id,
                     type);
    // Tested and set under the lock, so two callers cannot both start the collector. A later call
    // still configures it again.
    if (start && !m_stats_started.load()) {
        m_stats_started.store(true);
        stats::start();
    }
}

// (10, 2) gives 10 and 2, while (10, 0) gives 10 and 10.
void BSContext::change_interval(long interval, long ground_interval) {
    if (interval <= 0) {
        return;
    }
    m_interval.store(to_seconds32(interval));
    m_ground_interval.store(to_seconds32(ground_interval > 0 ? ground_interval : interval));
}

// Unlike the intervals, zero and negative values are stored as well.
void BSContext::change_max_age(long max_age) {
    m_max_age.store(to_seconds32(max_age));
}

void BSContext::network_toggle_meta_data(bool on) {
    const std::unique_lock lock(m_lock);
    m_metadata.store(on);
}

void BSContext::toggle_selective_adsb(bool on) {
    const std::unique_lock lock(m_lock);
    m_selective_adsb.store(on);
}

void BSContext::start() {
    const std::unique_lock lock(m_lock);
    // A stop request stays set until reset; left over from stop(), it would end the next connect
    // or log-in.
    m_link_stop.reset();
    m_working.store(true);
}

// Working is cleared first, so a loop that is woken or whose link call is cut short already finds
// the stop.
int BSContext::stop() {
    m_working.store(false);
    m_link_stop.request();
    wake_loop();
    return 0;
}

void BSContext::wake_loop() {
    // The loop tests its conditions under this lock before it waits, so the signal cannot fall
    // between test and wait.
    const std::lock_guard lock(m_wakeup);
    m_wakeup.signal();
}

std::size_t BSContext::queued_batches() const {
    const std::shared_lock lock(m_lock);
    return m_queue.size();
}

// Drops what was merged or cut before a new link shows ready. The cut timers keep running, and
// with no current batch nothing is cut until a payload arrives.
void BSContext::reset_batches() {
    const std::unique_lock lock(m_lock);
    m_pending.store(false);
    m_current.reset();
    m_queue.clear();
}

// Moves the oldest batch out under the lock, so packing and sending run without it. Null ends the
// loop of a send pass.
BSContext::BatchPtr BSContext::take_batch() {
    const std::unique_lock lock(m_lock);
    if (m_queue.empty()) {
        return nullptr;
    }
    BatchPtr batch = std::move(m_queue.front());
    m_queue.pop_front();
    return batch;
}

const char* proto_mode_to_str(PROTO_MODE mode) {
    switch (mode) {
        case PROTO_MODE::TCP:
            return "TCP";
        case PROTO_MODE::UDP:
            return "UDP";
        case PROTO_MODE::UDP_TRUNK:
            return "UDP-TRUNK";
        default:
            return "ANY";
    }
}

}  // namespace bs
