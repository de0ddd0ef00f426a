// Collects the aircraft positions of each coverage statistics period and runs the upload thread.

#include "libcommon/stats_collector.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "libcommon/console_logger.h"
#include "libcommon/global_initializers.h"
#include "libcommon/options.h"
#include "libcommon/simple_curl.h"
#include "libcommon/stats_sender.h"
#include "libcommon/stop_signal.h"
#include "libcommon/util_thread.h"

namespace stats {

// Defined before the state, so it outlives the thread that the state joins at exit.
csync gs_lock("");

namespace {

// Written by configure() and read once by the thread before its loop, both under settings_mutex. A
// host, path or identifier changed later reaches the sender only after the thread is started
// again.
struct Settings {
    std::string host;
    std::string path = kDefaultUploadPath;
    std::string feed_identifier;
    char radar_prefix = 'T';
};

// Two map and pool pairs take turns: callers fill the pair at `active` while the thread uploads
// the other, so an upload never holds up the collection.
struct State {
    State() : pools{sMiniPosPool(kPositionPoolSize), sMiniPosPool(kPositionPoolSize)} {}
    ~State();

    // Guarded by gs_lock.
    MINIACMAP maps[2];
    // pools[i] holds the older positions that the entries of maps[i] link to, so a pool may be
    // recycled only once its map has been emptied.
    sMiniPosPool pools[2];
    unsigned active = 0;

    // Atomic because the thread reads it after each upload without taking settings_mutex.
    std::atomic<long> push_interval{kDefaultPushIntervalSeconds};
    std::mutex settings_mutex;
    Settings settings;
    ThreadSeams seams;

    // Atomic for the plain reads in the loop; stop() still clears it under wake_mutex, which the
    // wait depends on.
    std::atomic<bool> working{false};
    // Ends an upload under way when the thread or the process is asked to stop.
    kivo::libcommon::StopSignal upload_stop{&kivo::libcommon::process_stop()};
    std::atomic<bool> enabled{false};
    std::mutex wake_mutex;  // with `wake`: the thread's interruptible wait
    std::condition_variable wake;
    std::mutex lifecycle_mutex;  // start and join
    std::jthread thread;
};

State g_state;

// The thread uses the maps, pools and mutexes, so it must have ended before these members are
// destroyed.
State::~State() {
    join();
}

std::int64_t system_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The client is given the address of `stop`, so that signal has to outlive it. The one passed here
// lives in g_state, which joins the thread before it goes away.
std::shared_ptr<kivo::libcommon::ISimpleHttpClient> make_curl_client(
    const kivo::libcommon::StopSignal& stop) {
    const kivo::libcommon::KIVOGlobalInitializers initialise_once;
    const long seconds = libcommon_impl::lc_arg_numeric<long>("http-timeout", 30);
    // Values of 1 or less, negative ones included, become 1000 ms; the default 30 becomes 30000
    // ms. The widening to 64 bits comes before the multiplication, so a 32-bit long cannot
    // overflow.
    const auto timeout = seconds <= 1 ? std::chrono::milliseconds(1000)
                                      : std::chrono::milliseconds(std::int64_t{seconds} * 1000);
    return std::make_shared<kivo::libcommon::HttpFallback>(
        std::make_unique<kivo::libcommon::SimpleCurl>(timeout, true, &stop));
}

// At least one second, so a zero or negative interval cannot spin the thread; at most a year,
// so the deadline cannot overflow the clock.
std::chrono::steady_clock::duration interval_length(long seconds, const ThreadSeams& seams) {
    constexpr long kLongestSeconds = 365L * 86400;
    return seams.second * std::clamp(seconds, 1L, kLongestSeconds);
}

// Each round waits for the deadline, swaps the maps under gs_lock, uploads the retired one without
// the lock and empties it. The seams arrive by value, so a later set_thread_seams() does not touch
// a running thread.
void stats_thread_body(ThreadSeams seams) {
    State& s = g_state;
    const std::function<std::int64_t()> wall =
        seams.wall_clock ? seams.wall_clock : std::function<std::int64_t()>(system_seconds);

    // Kept in a local so that a period is sent with the interval it was started with; a value set
    // by configure() meanwhile counts from the next period.
    long interval = s.push_interval.load();
    // The waiting uses the steady clock, which does not jump when the system time is set; the wall
    // clock only labels the periods.
    auto deadline = std::chrono::steady_clock::now() + interval_length(interval, seams);
    std::int64_t period_start = wall();
    kivo::libcommon::info("[stats]Stats thread started");
    util::util_thread_set_name("stats_thread");

    QVXStatsSender sender(seams.make_client ? seams.make_client() : make_curl_client(s.upload_stop),
                          wall);
    {
        const std::lock_guard lock(s.settings_mutex);
        sender.configure(s.settings.host.c_str(), s.settings.path.c_str(),
                         s.settings.feed_identifier.c_str(), s.settings.radar_prefix);
        if (s.settings.host.empty()) {
            kivo::libcommon::info("[stats]No statistics host set: the coverage upload is off");
        }
    }
    const char* use_http = libcommon_impl::lc_arg("use-http", "no");
    if (std::strcmp(use_http, "yes") == 0) {
        sender.use_http();
    }

    for (;;) {
        {
            std::unique_lock lock(s.wake_mutex);
            // The predicate covers early and spurious wake-ups: the wait ends only at the deadline
            // or once `working` is false.
            s.wake.wait_until(lock, deadline, [&s] { return !s.working.load(); });
        }
        // A stop ends the loop before the swap, so what was collected in the unfinished period is
        // not sent.
        if (!s.working.load()) {
            break;
        }
        MINIACMAP* retired = nullptr;
        std::int64_t period_end = 0;
        {
            // The lock covers just the swap and the time stamp. Holding it during the upload would
            // block every push_ac() for as long as the network takes.
            const std::lock_guard lock(gs_lock);
            retired = &detail::swap_maps();
            period_end = wall();
        }
        sender.send_stats(*retired, static_cast<std::time_t>(period_start), interval);
        // No lock is needed, as writers touch only the active map. The map must be empty before
        // its next turn, because swap_maps() then recycles the pool its entries point into.
        retired->clear();

        period_start = period_end;
        interval = s.push_interval.load();
        // Counted from the end of the upload, so a slow upload is followed by a full wait and not
        // by an immediate next round.
        deadline = std::chrono::steady_clock::now() + interval_length(interval, seams);
    }
}

}  // namespace

// A null host or path keeps the earlier value, while a null feed identifier empties it and a zero
// prefix falls back to 'T'.
void configure(const char* hostname, const char* path, long push_interval,
               const char* feed_identifier, char radar_prefix) {
    State& s = g_state;
    s.push_interval.store(push_interval);
    const std::lock_guard lock(s.settings_mutex);
    if (hostname != nullptr) {
        s.settings.host = hostname;
    }
    if (path != nullptr) {
        s.settings.path = path;
    }
    s.settings.feed_identifier = feed_identifier != nullptr ? feed_identifier : "";
    s.settings.radar_prefix = radar_prefix != 0 ? radar_prefix : 'T';
}

// Does nothing while a thread is still joinable. That includes one that has ended after stop(), so
// a restart needs join() first.
void start() {
    State& s = g_state;
    const std::lock_guard lock(s.lifecycle_mutex);
    if (s.thread.joinable()) {
        return;
    }
    // Set before the thread exists, since the body leaves its loop as soon as it finds this false.
    // The upload signal is reset here too, because an earlier stop() leaves it requested.
    s.working.store(true);
    s.upload_stop.reset();
    try {
        s.thread = std::jthread(stats_thread_body, s.seams);
        s.enabled.store(true);
    } catch (const std::system_error& e) {
        s.working.store(false);
        s.enabled.store(false);
        kivo::libcommon::error("[stats]Could not start the statistics thread: {}", e.what());
    }
}

// Only asks the thread to end and does not wait for it; join() does both.
bool stop() {
    State& s = g_state;
    {
        // Under the wait's mutex, so a thread about to wait cannot miss the change.
        const std::lock_guard lock(s.wake_mutex);
        s.working.store(false);
    }
    // The thread may be in an upload and not in the wait, so the signal and the notification are
    // both needed.
    s.upload_stop.request();
    s.wake.notify_all();
    return true;
}

void join() {
    stop();
    State& s = g_state;
    // Held while joining, which cannot deadlock: the thread body never takes this mutex.
    const std::lock_guard lock(s.lifecycle_mutex);
    if (s.thread.joinable()) {
        s.thread.join();
    }
}

bool enabled() {
    return g_state.enabled.load();
}

void set_thread_seams(ThreadSeams seams) {
    State& s = g_state;
    const std::lock_guard lock(s.lifecycle_mutex);
    s.seams = std::move(seams);
}

void push_ac(std::uint32_t address, int altitude_ft,
             std::optional<std::pair<float, float>> position) {
    // push_single_ac() does not lock, so both overloads take gs_lock for it; the array version
    // takes it once for the whole batch.
    const std::lock_guard lock(gs_lock);
    push_single_ac(address, position ? position->first : 0.0f, position ? position->second : 0.0f,
                   altitude_ft);
}

void push_ac(const AC* records, unsigned count) {
    const std::lock_guard lock(gs_lock);
    for (unsigned i = 0; i < count; ++i) {
        const AC& ac = records[i];
        // Without the extended flag only the low 24 bits count, so 0x12ABCDEF is filed under
        // 0xABCDEF.
        const std::uint32_t address =
            (ac.flags & AC::kExtendedAddress) != 0 ? ac.address : (ac.address & 0xFFFFFFu);
        int altitude_ft = 0;
        if ((ac.status & AC::kNoAltitude) != 0) {
            altitude_ft = 0;
        } else if ((ac.flags & AC::kAltitude25ft) != 0) {
            altitude_ft = ac.altitude * 25;
        } else {
            // The other encoding carries an offset of 2000: 12000 means 10000 ft, and anything
            // below 2000 becomes 0.
            altitude_ft = ac.altitude < 2000 ? 0 : ac.altitude - 2000;
        }
        push_single_ac(address, ac.latitude, ac.longitude, altitude_ft);
    }
}

// The caller must hold gs_lock. The entry keeps its latest position in its own fields and moves
// the one before it to the front of a list.
void push_single_ac(std::uint32_t address, float latitude, float longitude, int altitude_ft) {
    State& s = g_state;
    const sMiniPos seen{quantise_latitude(latitude), quantise_longitude(longitude),
                        quantise_altitude(altitude_ft), nullptr};

    sMiniAC& ac = s.maps[s.active][address];
    // Address 0 marks an entry that the lookup has just created.
    if (ac.address == 0) {
        ac.address = address;
        ac.hits = 1;
    } else {
        ++ac.hits;
    }
    const sMiniPos current{ac.lat_q, ac.lon_q, ac.alt_q, nullptr};
    // Up to 4 steps in total count as not moved. The stored position stays as it is, so slow drift
    // adds up: 3 steps are ignored, 3 more the same way make 6 and are recorded.
    if (seen.bit_distance(current) <= 4) {
        return;
    }
    // The list stops at the largest count the entry can state, so the count matches the list.
    const bool has_current = ac.lat_q != 0 || ac.lon_q != 0 || ac.alt_q != 0;
    if (has_current && ac.pos_count < UINT16_MAX) {
        // With the pool used up, the older position is dropped, but the current one is still
        // updated below.
        if (sMiniPos* entry = s.pools[s.active].get(); entry != nullptr) {
            *entry = current;
            entry->next = ac.positions;
            ac.positions = entry;
            ++ac.pos_count;
        }
    }
    ac.lat_q = seen.lat_q;
    ac.lon_q = seen.lon_q;
    ac.alt_q = seen.alt_q;
    ac.spare = 0;
}

namespace detail {

// Takes no lock; the reference follows `active` only at the moment of the call, so hold gs_lock
// around the call and the use.
const MINIACMAP& active_map() {
    return g_state.maps[g_state.active];
}

const sMiniPosPool& active_pool() {
    return g_state.pools[g_state.active];
}

// The caller must hold gs_lock. With active at 0 it switches to 1, clears pool 1 and returns map
// 0. Pool 0 stays untouched until the next swap, so the upload can still walk its lists.
MINIACMAP& swap_maps() {
    State& s = g_state;
    const unsigned retired = s.active;
    s.active ^= 1u;
    s.pools[s.active].clear();
    return s.maps[retired];
}

}  // namespace detail

}  // namespace stats
