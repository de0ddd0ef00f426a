#pragma once

// The console logger: levelled, timestamped lines on standard output.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>
#include <spdlog/common.h>

namespace spdlog {
class async_logger;
}

namespace kivo::libcommon {

#if defined(__has_builtin)
#if __has_builtin(__builtin_COLUMN)
#define KIVO_LOG_CALL_COLUMN __builtin_COLUMN()
#endif
#endif
#ifndef KIVO_LOG_CALL_COLUMN
#define KIVO_LOG_CALL_COLUMN 0
#endif

// Where a log call is written. std::source_location needs a compiler builtin that clang 14
// (the fuzzing build) lacks; the file, function and line builtins exist in both compilers, the
// column one only in clang.
struct SourceLocation {
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            const char* function = __builtin_FUNCTION(),
                                            std::uint_least32_t line = __builtin_LINE(),
                                            std::uint_least32_t column = KIVO_LOG_CALL_COLUMN) {
        return {file, function, line, column};
    }

    const char* file_name = "";
    const char* function_name = "";
    std::uint_least32_t line = 0;  // 0: no location
    std::uint_least32_t column = 0;
};

// The format of one log call, checked at compile time, with the place the call is written.
template <typename FormatString>
struct LocFormat {
    template <typename S>
    consteval LocFormat(const S& text, SourceLocation where = SourceLocation::current())
        : format(text), location(where) {}

    constexpr LocFormat(FormatString text, SourceLocation where) : format(text), location(where) {}

    FormatString format;
    SourceLocation location;
};

// One per thread (thread-local), all feeding one asynchronous worker that writes to stdout.
class ConsoleLogger {
public:
    // The calling thread's logger, built on its first call and destroyed when the thread ends.
    static ConsoleLogger& get_instance();

    explicit ConsoleLogger(std::string pattern);
    ~ConsoleLogger();
    ConsoleLogger(const ConsoleLogger&) = delete;
    ConsoleLogger& operator=(const ConsoleLogger&) = delete;

    static const std::string& get_format_prefix();
    static const std::string& get_default_log_format();

    void set_pattern(std::string pattern);
    spdlog::level::level_enum get_level() const;
    void set_level(spdlog::level::level_enum level);
    void set_level(const std::string& name);

    // Applies to loggers built afterwards; existing loggers keep their level.
    static void set_default_level(spdlog::level::level_enum level);
    // Throws std::invalid_argument for a name spdlog does not know (other than any case of "off").
    static void set_default_level(const std::string& name);

    // Queues a flush request; does not wait for it.
    void flush();
    void check_time_zone();

    // Writes every queued record to stdout and ends the worker; records logged afterwards are
    // written directly by the calling thread. For the end of the process, once the other
    // threads have been joined: before executing the program again or leaving with _exit.
    // Runs by itself during static destruction when not called before. Idempotent.
    static void shutdown();

    bool should_log(spdlog::level::level_enum level) const;
    void log(spdlog::level::level_enum level, const SourceLocation& where, std::string_view text);
    const std::string& name() const;

private:
    std::shared_ptr<spdlog::async_logger> m_logger;
};

namespace detail {
// Whether a record of this level would be written by the calling thread's logger.
bool log_enabled(spdlog::level::level_enum level);
// Hands one formatted record to the calling thread's logger; once that logger or the worker is
// gone (process exit), writes the line to stdout directly so nothing logged late is lost.
void log_text(spdlog::level::level_enum level, const SourceLocation& where, std::string_view text);

template <typename... Args>
void log_at(spdlog::level::level_enum level, const LocFormat<fmt::format_string<Args...>>& format,
            Args&&... args) {
    if (!log_enabled(level)) {
        return;
    }
    log_text(level, format.location, fmt::format(format.format, std::forward<Args>(args)...));
}
}  // namespace detail

template <typename... Args>
void debug(const LocFormat<fmt::format_string<Args...>>& format, Args&&... args) {
    detail::log_at(spdlog::level::debug, format, std::forward<Args>(args)...);
}

template <typename... Args>
void info(const LocFormat<fmt::format_string<Args...>>& format, Args&&... args) {
    detail::log_at(spdlog::level::info, format, std::forward<Args>(args)...);
}

template <typename... Args>
void warn(const LocFormat<fmt::format_string<Args...>>& format, Args&&... args) {
    detail::log_at(spdlog::level::warn, format, std::forward<Args>(args)...);
}

template <typename... Args>
void error(const LocFormat<fmt::format_string<Args...>>& format, Args&&... args) {
    detail::log_at(spdlog::level::err, format, std::forward<Args>(args)...);
}

}  // namespace kivo::libcommon
