// The output filter that stamps each line with the time and writes it to the daily log file.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <fmt/core.h>

#include "libcommon/output_filter.h"
#include "libcommon/util_text.h"

// The timestamper's state. Written before the capture is installed; afterwards only the pipe
// thread touches it.
namespace {

constexpr int kBasenameSize = 1024;
constexpr std::int64_t kSecondsPerDay = 86400;

int output_previous_day = -1;  // day of the month of the last stamped line; -1 = none yet
bool output_to_stdout = true;
char output_basename[kBasenameSize] = {};
int output_rotate = 0;
std::FILE* output_fp = nullptr;
int output_has_basename = 0;
bool output_msec = false;
bool output_to_file = false;

std::string log_file_name(const char* day_suffix) {
    return fmt::format("{}{}.log", output_basename, day_suffix);
}

void rotate_log_files() {
    const std::string current = log_file_name("");
    const std::string day1 = log_file_name(".1");
    const std::string day2 = log_file_name(".2");
    // Failures of rename and unlink are harmless: the file is opened afresh either way.
    switch (output_rotate) {
        case 1:
            std::rename(current.c_str(), day1.c_str());
            break;
        case 2:
            ::unlink(day2.c_str());
            std::rename(day1.c_str(), day2.c_str());
            ::unlink(day1.c_str());
            std::rename(current.c_str(), day1.c_str());
            break;
        default:
            break;
    }
}

bool modified_before_today(const std::string& path, const timeval& now) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return false;
    }
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) / kSecondsPerDay <
           static_cast<std::int64_t>(now.tv_sec) / kSecondsPerDay;
}

// Opens, or rotates and reopens, the log file; 0, or -1 when it cannot be opened. on_pipe_thread:
// the capture is installed, so a message must not go into the pipe the caller itself drains.
int output_handle_file_change(OutputFilter& filter, bool on_pipe_thread) {
    const std::string current = log_file_name("");
    bool rotate = false;
    if (output_fp != nullptr) {
        std::fclose(output_fp);
        output_fp = nullptr;
        rotate = output_rotate != 0;
    } else if (output_rotate != 0) {
        timeval now{};
        filter.get_time(now);
        rotate = modified_before_today(current, now);
    }
    if (rotate) {
        rotate_log_files();
    }
    output_fp = std::fopen(current.c_str(), rotate ? "we" : "ae");
    if (output_fp == nullptr) {
        const std::string message = fmt::format("Could not open {} for writing!\n", current);
        if (on_pipe_thread) {
            filter.report(message);
        } else {
            fmt::print(stderr, "{}", message);
        }
        return -1;
    }
    std::setvbuf(output_fp, nullptr, _IOLBF, 1024);
    return 0;
}

}  // namespace

void timestamper_output_filter(const char* line, OutputFilter& filter, const void* /*user*/) {
    timeval now{};
    filter.get_time(now);
    const std::time_t seconds = now.tv_sec;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    if (output_rotate != 0 && output_has_basename != 0) {
        if (output_previous_day == -1) {
            output_previous_day = local.tm_mday;
        } else if (local.tm_mday != output_previous_day) {
            // The line that shows the new day goes into the new file.
            output_handle_file_change(filter, true);
            output_previous_day = local.tm_mday;
        }
    }
    const std::string stamp = format_output_stamp(local, now.tv_usec, output_msec);
    if (output_to_file && output_fp != nullptr) {
        std::fprintf(output_fp, "%s | %s", stamp.c_str(), line);
    }
    if (output_to_stdout) {
        filter.stdout_printf("%s | %s", stamp.c_str(), line);
    }
}

int OutputFilter::set_output_filter_timestamper(bool msec, bool to_stdout, const char* basename,
                                                int rotate,
                                                OutputFilterTimeFunction time_function) {
    if (m_installed.load()) {
        return 0;
    }
    m_time_function.store(time_function != nullptr ? time_function : output_filter_time_function);
    m_stamp_msec.store(msec);
    output_msec = msec;
    output_rotate = rotate;
    output_to_stdout = to_stdout;
    output_to_file = basename != nullptr && rotate > 0;
    if (output_to_file) {
        util::strlcpy(output_basename, basename, kBasenameSize - 1);
        output_has_basename = 1;
        if (output_handle_file_change(*this, false) == -1) {
            return 0;
        }
    }
    return set_output_filter(timestamper_output_filter, nullptr);
}

std::string OutputFilter::get_output_basename() const {
    return output_basename;
}

namespace libcommon_impl {

void output_close_log_file() {
    if (output_fp != nullptr) {
        std::fclose(output_fp);
        output_fp = nullptr;
    }
}

}  // namespace libcommon_impl
