#pragma once

// The output filter: timestamps the process's own output and copies it to the log file.

#include <sys/time.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include <libcommon/singleton.h>

class OutputFilter;

// Called on the pipe thread with each captured line (line end included when it fits).
using OutputFilterFunction = void (*)(const char* line, OutputFilter& filter, const void* user);
// Fills the time the stamps show; the shell passes the program's clock.
using OutputFilterTimeFunction = void (*)(timeval& now);

// The default time function: the system's time of day.
void output_filter_time_function(timeval& now);

// The timestamper's filter: "YYYY-MM-DD HH:MM:SS[.mmm] | " and the line, to the real standard
// output and to the log file, which it renames day by day.
void timestamper_output_filter(const char* line, OutputFilter& filter, const void* user);

// "%04d-%02d-%02d %02d:%02d:%02d" of the local time, with ".%03li" of the microseconds / 1000
// when msec is set.
std::string format_output_stamp(const std::tm& local, long microseconds, bool msec);

// Captures what the program writes through its stdout and stderr streams (descriptors 1 and 2
// themselves stay, so child processes are not captured) and hands every line to a filter on a
// thread of its own. Removing the capture, and destroying the filter at exit, first drains the
// pipe: no line written before is lost.
class OutputFilter : public Singleton<OutputFilter> {
public:
    OutputFilter();
    virtual ~OutputFilter();

    // 1 installed, 0 when a filter is installed already or the capture cannot be set up.
    int set_output_filter(OutputFilterFunction filter, const void* user);
    // 1 removed, 0 when none was installed.
    int clr_output_filter();
    // Configures the timestamper and installs it. basename may be null; with rotate above 0
    // lines also go to "<basename>.log" (1 and 2 keep one or two earlier days as
    // "<basename>.1.log" and "<basename>.2.log", other values start the file afresh each day).
    // 0 when installed already or the log file cannot be opened.
    int set_output_filter_timestamper(bool msec, bool to_stdout, const char* basename, int rotate,
                                      OutputFilterTimeFunction time_function);

    // printf to the real standard output and error, also while the capture is installed.
    int stdout_printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int stderr_printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::string get_output_basename() const;

    // The time of the configured time function.
    void get_time(timeval& now) const;
    // Writes a message of the capture's own, stamped, straight to the real standard error:
    // never into the pipe that only the pipe thread drains.
    void report(const std::string& text);

private:
    void pipe_thread();
    bool deliver(const std::string& line, std::string& reason);
    void fail(const std::string& reason, const std::string& unfiltered);
    void give_back_descriptors();
    void take_streams_back();
    bool pass_on_waiting_bytes(int wait_ms);
    void close_write_end();
    void drain_raw();
    int vprint_real(std::FILE* real, std::FILE* fallback, const char* format, va_list args);

    std::mutex m_control;  // install and removal
    int m_stdout_fd = -1;
    int m_stderr_fd = -1;
    std::mutex m_real_mutex;  // the two real streams
    std::FILE* m_real_stdout = nullptr;
    std::FILE* m_real_stderr = nullptr;
    std::atomic<int> m_write_fd{-1};
    int m_read_fd = -1;
    std::jthread m_thread;
    std::atomic<bool> m_installed{false};
    OutputFilterFunction m_filter = nullptr;
    const void* m_user = nullptr;
    std::atomic<OutputFilterTimeFunction> m_time_function{output_filter_time_function};
    std::atomic<bool> m_stamp_msec{false};
};

namespace libcommon_impl {
// Closes the timestamper's log file, so that a later installation checks it afresh.
void output_close_log_file();
}  // namespace libcommon_impl
