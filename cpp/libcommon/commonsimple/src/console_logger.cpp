// The per-thread console loggers, the one asynchronous writer behind them, and their levels.

#include <libcommon/console_logger.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/registry.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace kivo::libcommon {
namespace {

using Level = spdlog::level::level_enum;

constexpr std::size_t kQueueRecords = 8192;
constexpr std::size_t kWorkerThreads = 1;
// One past spdlog's last level: no default set yet, so new loggers show everything from debug.
constexpr int kLevelUnset = spdlog::level::n_levels;

std::atomic<int> g_default_level{kLevelUnset};
std::atomic<std::uint64_t> unique_logger_count{0};

// Set when the worker is stopped (shutdown, or static destruction at exit). Trivially
// destructible, so it stays readable from code that runs later in static destruction.
constinit std::atomic<bool> g_worker_gone{false};
// Set when this thread's logger has been destroyed (thread end, or exit on the main thread).
thread_local constinit bool t_logger_gone = false;

// Owns the worker. Stopped by ConsoleLogger::shutdown() or, at the latest, with the statics at
// exit, before spdlog's registry (which it creates): it writes what is queued and joins the
// worker while stdout and the sinks are still there, so the last lines of a run are kept and
// no worker outlives them.
class WorkerOwner {
public:
    WorkerOwner() {
        // Statics the worker uses while it drains are made first, so they are destroyed after it.
        spdlog::details::console_mutex::mutex();
        spdlog::details::registry::instance();
        m_pool = std::make_shared<spdlog::details::thread_pool>(kQueueRecords, kWorkerThreads);
        spdlog::details::registry::instance().set_tp(m_pool);
    }
    ~WorkerOwner() { stop(); }
    WorkerOwner(const WorkerOwner&) = delete;
    WorkerOwner& operator=(const WorkerOwner&) = delete;

    std::shared_ptr<spdlog::details::thread_pool> pool() const {
        std::lock_guard lock(m_mutex);
        return m_pool;
    }

    void stop() {
        std::lock_guard lock(m_mutex);
        if (!m_pool) {
            return;
        }
        // Records from here on are written directly: a line can come out of order, none is lost.
        g_worker_gone.store(true);
        spdlog::details::registry::instance().set_tp(nullptr);
        m_pool.reset();  // the last owner: its destructor writes the queue, then joins the worker
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<spdlog::details::thread_pool> m_pool;
};

WorkerOwner& create_logger() {
    static WorkerOwner run_once;
    return run_once;
}

void write_directly(Level level, std::string_view text) {
    const std::string_view letter = spdlog::level::to_short_c_str(level);
    fmt::print(stdout, "[{}] {}\n", letter, text);
    std::fflush(stdout);
}

std::string make_unique_logger_name() {
    return fmt::format("kivo.unique_name.{}", unique_logger_count.fetch_add(1) + 1);
}

struct ThreadLogger {
    ConsoleLogger logger{ConsoleLogger::get_default_log_format()};
    ThreadLogger() = default;
    ThreadLogger(const ThreadLogger&) = delete;
    ThreadLogger& operator=(const ThreadLogger&) = delete;
    ~ThreadLogger() { t_logger_gone = true; }
};

// For a get_instance() call after the calling thread's own logger is gone; never destroyed.
ConsoleLogger& late_logger() {
    static ConsoleLogger* const logger =
        std::make_unique<ConsoleLogger>(ConsoleLogger::get_default_log_format()).release();
    return *logger;
}

Level default_or_debug() {
    const int level = g_default_level.load();
    return level == kLevelUnset ? Level::debug : static_cast<Level>(level);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::string format_time(const std::tm& time) {
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%F %T %z", &time);
    return std::string(text, length);
}

}  // namespace

ConsoleLogger& ConsoleLogger::get_instance() {
    if (t_logger_gone) {
        return late_logger();
    }
    thread_local ThreadLogger own;
    return own.logger;
}

ConsoleLogger::ConsoleLogger(std::string pattern) {
    // Once the worker is stopped its owner may be destroyed already; records go out directly.
    auto pool = g_worker_gone.load() ? nullptr : create_logger().pool();
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    m_logger =
        std::make_shared<spdlog::async_logger>(make_unique_logger_name(), std::move(sink), pool,
                                               spdlog::async_overflow_policy::overrun_oldest);
    spdlog::register_logger(m_logger);
    set_pattern(std::move(pattern));
    m_logger->set_level(default_or_debug());
}

ConsoleLogger::~ConsoleLogger() {
    flush();
}

const std::string& ConsoleLogger::get_format_prefix() {
    static const std::string DEFAULT_FORMAT_PREFIX = "[%L]";
    return DEFAULT_FORMAT_PREFIX;
}

const std::string& ConsoleLogger::get_default_log_format() {
    static const std::string DEFAULT_LOG_FORMAT =
        fmt::format(fmt::runtime("{} %v"), get_format_prefix());
    return DEFAULT_LOG_FORMAT;
}

void ConsoleLogger::set_pattern(std::string pattern) {
    m_logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        std::move(pattern), spdlog::pattern_time_type::local, "\n"));
}

Level ConsoleLogger::get_level() const {
    return m_logger->level();
}

void ConsoleLogger::set_level(Level level) {
    m_logger->set_level(level);
}

void ConsoleLogger::set_level(const std::string& name) {
    const Level level = spdlog::level::from_str(name);
    m_logger->set_level(level);
    const auto level_name = spdlog::level::to_string_view(level);
    const std::string_view actual(level_name.data(), level_name.size());
    if (!equal_ignoring_case(actual, name)) {
        log(Level::warn, {},
            fmt::format("{} - invalid level (requested {}, actual {})", "set_level", name, actual));
    }
}

void ConsoleLogger::set_default_level(Level level) {
    g_default_level.store(level);
}

void ConsoleLogger::set_default_level(const std::string& name) {
    const Level level = spdlog::level::from_str(name);
    if (level == Level::off && !equal_ignoring_case(name, "off")) {
        throw std::invalid_argument(fmt::format("Invalid default log level requested: {}", name));
    }
    set_default_level(level);
}

void ConsoleLogger::flush() {
    if (g_worker_gone.load()) {
        return;  // records are written directly then, nothing waits in a queue
    }
    try {
        m_logger->flush();
    } catch (const spdlog::spdlog_ex&) {
    }
}

void ConsoleLogger::check_time_zone() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    std::tm utc{};
    localtime_r(&now, &local);
    gmtime_r(&now, &utc);
    std::tm local_copy = local;
    std::tm utc_copy = utc;
    if (std::mktime(&local_copy) == std::mktime(&utc_copy)) {
        return;
    }
    log(Level::err, {}, fmt::format("Local time: {}", format_time(local)));
    log(Level::err, {}, fmt::format("GMT+0 time: {}", format_time(utc)));
    log(Level::err, {}, "Your machine should be set as GMT+0 time zone!");
    flush();
    log(Level::warn, {}, "Time zone is not set to GMT+0");
}

bool ConsoleLogger::should_log(Level level) const {
    return m_logger->should_log(level);
}

void ConsoleLogger::log(Level level, const SourceLocation& where, std::string_view text) {
    if (g_worker_gone.load()) {
        if (should_log(level)) {
            write_directly(level, text);
        }
        return;
    }
    const spdlog::source_loc location{where.file_name, static_cast<int>(where.line), ""};
    m_logger->log(location, level, spdlog::string_view_t(text.data(), text.size()));
}

void ConsoleLogger::shutdown() {
    if (!g_worker_gone.load()) {
        create_logger().stop();
    }
}

const std::string& ConsoleLogger::name() const {
    return m_logger->name();
}

namespace detail {

// A thread whose logger is gone (its thread-local objects are being destroyed) gets the
// default level and a direct write; otherwise its own logger decides.
bool log_enabled(Level level) {
    if (t_logger_gone) {
        return level >= default_or_debug();
    }
    return ConsoleLogger::get_instance().should_log(level);
}

void log_text(Level level, const SourceLocation& where, std::string_view text) {
    if (t_logger_gone) {
        write_directly(level, text);
        return;
    }
    ConsoleLogger::get_instance().log(level, where, text);
}

}  // namespace detail
}  // namespace kivo::libcommon
