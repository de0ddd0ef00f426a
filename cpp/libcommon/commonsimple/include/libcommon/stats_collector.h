#pragma once

// The coverage statistics collector.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <libcommon/ac_record.h>
#include <libcommon/csync.h>
#include <libcommon/stats_records.h>

namespace kivo::libcommon {
class ISimpleHttpClient;
}

// The coverage statistics collector: the legacy feed pushes every aircraft it sends into the
// active map; the statistics thread swaps the two maps at the end of each period and uploads the
// retired one. Process-wide state, made before main and destroyed at exit.
namespace stats {

inline constexpr long kDefaultPushIntervalSeconds = 240;
inline constexpr std::uint32_t kPositionPoolSize = 100000;
inline constexpr const char* kDefaultUploadPath = "/new-stats/new-stats.php";

// Guards the active map, the active pool and the swap.
extern csync gs_lock;

// A null host or path keeps the current value; a null identifier stores an empty text; a prefix
// of 0 stores 'T'. The thread copies the texts when it starts: later calls change only the
// interval. There is no statistics host by default, and without one nothing is uploaded.
void configure(const char* hostname, const char* path, long push_interval,
               const char* feed_identifier, char radar_prefix);

// Starts the statistics thread unless one is running.
void start();
// Asks the thread to end and returns at once: a waiting thread ends at once, an uploading one
// once its upload is cut short (within about a second). Safe without start and more than once.
bool stop();
// Stops the thread and waits for it to end. Call before the process exits or executes itself
// again; also runs at static destruction. Safe without start and more than once.
void join();
// Whether the thread was created.
bool enabled();

// Under gs_lock; without a position, latitude and longitude 0 are recorded.
void push_ac(std::uint32_t address, int altitude_ft,
             std::optional<std::pair<float, float>> position);
// Under gs_lock, `count` legacy aircraft records.
void push_ac(const AC* records, unsigned count);
// The caller holds gs_lock.
void push_single_ac(std::uint32_t address, float latitude, float longitude, int altitude_ft);

// What the statistics thread takes from outside, replaceable before start() (tests).
struct ThreadSeams {
    // One second of the push interval.
    std::chrono::steady_clock::duration second = std::chrono::seconds(1);
    // Wall-clock seconds since the epoch; null: the system clock.
    std::function<std::int64_t()> wall_clock;
    // The uploader's HTTP client; null: libcurl with the options "http-timeout" and system CAs.
    std::function<std::shared_ptr<kivo::libcommon::ISimpleHttpClient>()> make_client;
};
void set_thread_seams(ThreadSeams seams);

namespace detail {
// The caller holds gs_lock.
const MINIACMAP& active_map();
const sMiniPosPool& active_pool();
// The caller holds gs_lock: makes the other map active with its pool emptied, and returns the
// map that was active. Its positions stay valid until the next swap.
MINIACMAP& swap_maps();
}  // namespace detail

}  // namespace stats
