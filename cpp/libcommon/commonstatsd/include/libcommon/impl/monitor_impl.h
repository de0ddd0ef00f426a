#pragma once

// The status monitor's store and its renderings.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

class StatsD;

namespace libcommon_impl {

// The process's status values (text under text keys, kept in byte-wise key order), the status
// file they are written to, and their text and JSON renderings. One mutex guards everything.
class MonitorImpl {
public:
    // Whole seconds on a monotonic scale; drives the automatic write.
    using Clock = std::function<std::int64_t()>;

    static constexpr std::string_view DEFAULT_BASE = "/dev/shm/monitor/";

    MonitorImpl();
    // For tests: a clock of their own and another directory for relative file names.
    MonitorImpl(Clock clock, std::string base_directory);
    virtual ~MonitorImpl();
    MonitorImpl(const MonitorImpl&) = delete;
    MonitorImpl& operator=(const MonitorImpl&) = delete;

    // Closes any open status file and opens path (a relative name goes under the base
    // directory) without following a symbolic link. True when a file is open.
    bool open(std::string path);

    // Stores the value's "{}" text. A null C string throws from the formatter, storing nothing.
    template <typename V>
    void set(const std::string& key, const V& value) {
        set(key, fmt::format("{}", value));
    }
    void set(const std::string& key, std::string value);

    // Adds n to the unsigned decimal number under key (absent or unreadable counts as 0).
    void increment(const std::string& key, std::uint64_t n);
    std::optional<std::string> get(const std::string& key) const;

    // Rewrites the status file; report logs a missing file or a failed truncation.
    void write(bool report);
    // As write; the caller holds the lock (see lock()).
    void write_locked(bool report);
    void do_autowrite_locked();

    // Rewrite the status file from the setters at most every interval seconds; 0 turns it off.
    void set_autowrite_interval(std::uint32_t seconds);

    // key="value" lines ending in CR LF, unescaped.
    std::string toString() const;
    // {"key":"value",...}, every value a JSON string.
    std::string toJSON() const;

    // Holds the monitor's mutex, for a caller that uses write_locked.
    [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(m_mutex); }

    // The optional StatsD client that receives the increments; null when there is none.
    StatsD* statsd();
    void set_statsd(std::unique_ptr<StatsD> client);

private:
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    std::unique_ptr<std::FILE, FileCloser> m_file;
    mutable std::mutex m_mutex;
    std::int64_t m_autowrite_deadline = 0;
    std::uint32_t m_autowrite_interval = 0;
    std::map<std::string, std::string> m_values;
    std::unique_ptr<StatsD> m_statsd;
    Clock m_clock;
    std::string m_base_directory;
};

}  // namespace libcommon_impl
