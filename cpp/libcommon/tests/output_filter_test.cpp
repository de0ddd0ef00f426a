// The output filter's stamped lines, daily rotation, pipe draining and the failures it survives.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <libcommon/output_filter.h>

#include <test_support/eventually.h>
#include <test_support/scratch_dir.h>

// The capture takes over the process's stdout and stderr streams, so every case runs it in a
// forked child whose descriptors 1 and 2 go to files, and checks those files afterwards.
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// Takes year and month as people write them and shifts them to tm's counting: 2024 and 3 become
// 124 and 2. timegm reads the fields as UTC, so the result does not depend on the machine's time
// zone.
std::int64_t utc_seconds(int year, int month, int day, int hour, int minute, int second) {
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    return ::timegm(&parts);
}

// The injected clock, in microseconds since the epoch.
std::atomic<std::int64_t> g_now_us{0};

// Passed to the filter in place of the system time. The pipe thread reads the clock while the test
// body moves it, hence the atomic. For example, 1709622489123456 splits into 1709622489 seconds
// and 123456 microseconds.
void fake_time(timeval& now) {
    const std::int64_t us = g_now_us.load();
    now.tv_sec = static_cast<time_t>(us / 1000000);
    now.tv_usec = static_cast<suseconds_t>(us % 1000000);
}

void set_clock(std::int64_t seconds, std::int64_t micros = 0) {
    g_now_us = seconds * 1000000 + micros;
}

const std::int64_t kMarch5 = utc_seconds(2024, 3, 5, 7, 8, 9);

struct ChildResult {
    // Ends up as -1 when a signal ended the child, which includes the kill after the deadline.
    int exit_code = -1;
    std::string out;  // the child's real standard output
    std::string err;  // and error
};

// Runs body in a forked child and turns its return value into the exit code. Assertions made in
// the child would be lost with its copy of memory, so bodies report failures through distinct
// codes and the parent asserts on the result. TZ is set in the child alone, so that local-time
// stamps agree with utc_seconds.
ChildResult in_child(const ScratchDir& dir, const std::function<int()>& body) {
    const std::string out = dir.file("child.out");
    const std::string err = dir.file("child.err");
    // Text still buffered at the fork would be copied into the child and written a second time
    // from there.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        int rc = 98;
        try {
            rc = body();
        } catch (...) {
            // An exception must not leave this function in the child, which would then carry on
            // with the parent's test code as a second process.
            rc = 99;
        }
        // _exit flushes no streams and skips the exit handlers and static destructors inherited
        // from the parent, so the buffers are written out first. A body that calls std::exit never
        // gets here.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(rc);
    }
    ChildResult result;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs, which leaves room for the deadline
    // check; a blocking wait could hang the whole test run.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "child hung";
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file(out);
    result.err = read_file(err);
    return result;
}

// In the child: waits until the real standard output shows the text (the pipe thread stamps
// lines asynchronously), so that the clock can move on after it.
bool wait_for_output(const ScratchDir& dir, const std::string& text) {
    // Reads the file by its path, as the stdout stream itself is captured at this point. The 5
    // seconds lie well below the parent's 20, so a body that waits in vain can still return its
    // own code instead of being killed.
    return test_support::eventually(
        [&] { return read_file(dir.file("child.out")).find(text) != std::string::npos; }, 5s);
}

OutputFilter& filter() {
    return OutputFilter::instance();
}

TEST(OutputFilterTest, LinesAreStamped) {
    struct Case {
        const char* name;
        bool msec;
        bool to_stdout;
        // Rotation mode handed to the filter. With 0 no log file is made, even though a base path
        // is passed.
        int rotate;
        std::string input;
        std::string expected_out;
        std::string expected_file;  // "-": no file
    };
    const std::string s = "2024-03-05 07:08:09 | ";
    const std::string ms = "2024-03-05 07:08:09.123 | ";
    const Case cases[] = {
        {"milliseconds, both streams", true, true, 0, "abc\n", ms + "abc\n" + ms + "def\n", "-"},
        {"seconds only", false, true, 0, "abc\n", s + "abc\n" + s + "def\n", "-"},
        {"quiet, to the file only", false, false, 1, "abc\n", "", s + "abc\n" + s + "def\n"},
        {"file and stdout", true, true, 2, "abc\n", ms + "abc\n" + ms + "def\n",
         ms + "abc\n" + ms + "def\n"},
        // A line over 1999 characters is handed over in pieces, each stamped.
        {"long line", false, true, 0, std::string(2500, 'x') + "\n",
         s + std::string(1999, 'x') + s + std::string(501, 'x') + "\n" + s + "def\n", "-"},
        // A last piece without line end is still delivered at stop.
        {"no line end", false, true, 0, "tail", s + "tail" + s + "def\n", "-"},
    };
    for (const Case& row : cases) {
        ScratchDir dir;
        const std::string base = dir.file("kivofeed");
        const ChildResult child = in_child(dir, [&] {
            set_clock(kMarch5, 123456);
            if (filter().set_output_filter_timestamper(row.msec, row.to_stdout, base.c_str(),
                                                       row.rotate, fake_time) != 1) {
                return 1;
            }
            std::fputs(row.input.c_str(), stdout);
            if (row.input.back() != '\n') {
                // Let the unterminated piece reach the pipe on its own first.
                std::this_thread::sleep_for(20ms);
                // Stopping delivers "tail" without a line end, and the new capture stamps "def"
                // afresh. Without the restart nothing would separate the two texts in the pipe.
                filter().clr_output_filter();
                filter().set_output_filter_timestamper(row.msec, row.to_stdout, base.c_str(),
                                                       row.rotate, fake_time);
            }
            // Written to stderr yet never expected in child.err: both streams are captured
            // together and leave by the same outputs, standard output or the log file.
            std::fputs("def\n", stderr);
            return filter().clr_output_filter() == 1 ? 0 : 2;
        });
        EXPECT_EQ(child.exit_code, 0) << row.name;
        EXPECT_EQ(child.out, row.expected_out) << row.name;
        EXPECT_EQ(child.err, "") << row.name;
        if (row.expected_file == "-") {
            EXPECT_FALSE(std::filesystem::exists(base + ".log")) << row.name;
        } else {
            EXPECT_EQ(read_file(base + ".log"), row.expected_file) << row.name;
        }
    }
}

TEST(OutputFilterTest, RotationAtEachNewDay) {
    struct Case {
        int rotate;
        const char* current;
        const char* day1;  // null: no such file
        const char* day2;
    };
    const Case cases[] = {
        {1, "three", "two", nullptr},    // one earlier day kept
        {2, "three", "two", "one"},      // two earlier days kept
        {3, "three", nullptr, nullptr},  // the file starts afresh each day
    };
    const std::int64_t day1 = utc_seconds(2024, 3, 5, 23, 59, 59);
    for (const Case& row : cases) {
        ScratchDir dir;
        const std::string base = dir.file("kivofeed");
        const ChildResult child = in_child(dir, [&] {
            set_clock(day1);
            if (filter().set_output_filter_timestamper(false, true, base.c_str(), row.rotate,
                                                       fake_time) != 1) {
                return 1;
            }
            const char* words[] = {"one", "two", "three"};
            for (int day = 0; day < 3; ++day) {
                // The first line falls at 23:59:59 on 5 March, the second two seconds later at
                // 00:00:01 on the 6th, the third 86400 seconds after that.
                set_clock(day == 0 ? day1 : day1 + 2 + (day - 1) * 86400);
                std::printf("%s\n", words[day]);
                // The stamp and the day come from the clock at the time the pipe thread handles
                // the line, so moving on too early could file it under the next day.
                if (!wait_for_output(dir, words[day])) {
                    return 3;
                }
            }
            return filter().clr_output_filter() == 1 ? 0 : 2;
        });
        ASSERT_EQ(child.exit_code, 0) << row.rotate;
        EXPECT_EQ(child.out,
                  "2024-03-05 23:59:59 | one\n2024-03-06 00:00:01 | two\n"
                  "2024-03-07 00:00:01 | three\n");
        EXPECT_EQ(read_file(base + ".log"),
                  std::string("2024-03-07 00:00:01 | ") + row.current + "\n")
            << row.rotate;
        // ".1.log" holds the day before the current one and ".2.log" the day before that. In mode
        // 2 "three" is current, with "two" and "one" behind it; in mode 1 "one" is dropped at the
        // second change of day.
        for (auto [suffix, word] : {std::pair{".1.log", row.day1}, std::pair{".2.log", row.day2}}) {
            if (word == nullptr) {
                EXPECT_FALSE(std::filesystem::exists(base + suffix)) << row.rotate << suffix;
            } else {
                EXPECT_THAT(read_file(base + suffix), HasSubstr(std::string("| ") + word + "\n"))
                    << row.rotate << suffix;
            }
        }
    }
}

// A current file last modified on an earlier day is rotated at start as if the day had just
// changed: mode 2 moves "old" to .1 and "older" to .2, mode 1 lets "old" replace "older", and mode
// 3 empties the file and leaves .1 alone. In the row with today's file, the new line is appended
// instead.
TEST(OutputFilterTest, StartOfRunLooksAtTheFilesDay) {
    struct Case {
        const char* name;
        int rotate;
        std::int64_t modified;  // of the existing current file
        const char* current;
        const char* day1;
        const char* day2;
    };
    const std::int64_t yesterday = kMarch5 - 86400;
    const std::string line = "2024-03-05 07:08:09 | new\n";
    const Case cases[] = {
        {"mode 2, yesterday's file", 2, yesterday, "", "old\n", "older\n"},
        {"mode 2, today's file", 2, kMarch5 - 60, "old\n", "older\n", nullptr},
        {"mode 1, yesterday's file", 1, yesterday, "", "old\n", nullptr},
        {"mode 3, yesterday's file", 3, yesterday, "", "older\n", nullptr},
    };
    for (const Case& row : cases) {
        ScratchDir dir;
        const std::string base = dir.file("kivofeed");
        write_file(base + ".log", "old\n");
        write_file(base + ".1.log", "older\n");
        // The first entry is the access time, the second the modification time. This has to follow
        // write_file, since writing sets the modification time to now.
        const timespec times[2] = {{row.modified, 0}, {row.modified, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (base + ".log").c_str(), times, 0), 0);
        const ChildResult child = in_child(dir, [&] {
            set_clock(kMarch5);
            if (filter().set_output_filter_timestamper(false, false, base.c_str(), row.rotate,
                                                       fake_time) != 1) {
                return 1;
            }
            std::printf("new\n");
            return filter().clr_output_filter() == 1 ? 0 : 2;
        });
        ASSERT_EQ(child.exit_code, 0) << row.name;
        EXPECT_EQ(read_file(base + ".log"), row.current + line) << row.name;
        EXPECT_EQ(read_file(base + ".1.log"), row.day1) << row.name;
        if (row.day2 == nullptr) {
            EXPECT_FALSE(std::filesystem::exists(base + ".2.log")) << row.name;
        } else {
            EXPECT_EQ(read_file(base + ".2.log"), row.day2) << row.name;
        }
    }
}

TEST(OutputFilterTest, StopRestartAndExitDrainThePipe) {
    // Half the lines go out before the restart and half after it, so a line lost or reordered at
    // either stop shows up in the comparison. The clock stands still, which keeps the stamps
    // equal.
    constexpr int kLines = 3000;
    std::string expected;
    for (int i = 0; i < kLines; ++i) {
        expected += "2024-03-05 07:08:09 | line " + std::to_string(i) + "\n";
    }
    for (const bool by_exit : {false, true}) {
        ScratchDir dir;
        const std::string base = dir.file("kivofeed");
        const ChildResult child = in_child(dir, [&] {
            set_clock(kMarch5);
            if (filter().set_output_filter_timestamper(false, true, base.c_str(), 3, fake_time) !=
                1) {
                return 1;
            }
            for (int i = 0; i < kLines / 2; ++i) {
                std::printf("line %d\n", i);
            }
            // A restart on the same day appends: nothing written before is truncated.
            filter().clr_output_filter();
            if (filter().set_output_filter_timestamper(false, true, base.c_str(), 3, fake_time) !=
                1) {
                return 2;
            }
            for (int i = kLines / 2; i < kLines; ++i) {
                std::printf("line %d\n", i);
            }
            if (by_exit) {
                // This bypasses the flush and _exit at the end of in_child, so the second half is
                // delivered by the exit sequence alone.
                std::exit(0);  // the filter's destructor drains the pipe
            }
            return filter().clr_output_filter() == 1 ? 0 : 3;
        });
        ASSERT_EQ(child.exit_code, 0) << by_exit;
        EXPECT_EQ(child.out, expected) << by_exit;
        EXPECT_EQ(read_file(base + ".log"), expected) << by_exit;
    }
}

TEST(OutputFilterTest, InstallAndRemoveOnlyOnce) {
    ScratchDir dir;
    const ChildResult child = in_child(dir, [&] {
        set_clock(kMarch5);
        // Each step owns one bit of rc, so the exit code tells which failed: 12 would mean the
        // steps for 4 and 8. All six add up to 63, which fits in an exit status.
        int rc = filter().clr_output_filter() == 0 ? 0 : 1;
        rc |=
            filter().set_output_filter_timestamper(false, true, nullptr, 0, fake_time) == 1 ? 0 : 2;
        // A second install is refused and leaves the first one's settings in force: the expected
        // stamp has no milliseconds, though this call asks for them.
        rc |=
            filter().set_output_filter_timestamper(true, true, nullptr, 0, fake_time) == 0 ? 0 : 4;
        rc |= filter().set_output_filter(timestamper_output_filter, nullptr) == 0 ? 0 : 8;
        std::printf("captured\n");
        rc |= filter().clr_output_filter() == 1 ? 0 : 16;
        rc |= filter().clr_output_filter() == 0 ? 0 : 32;
        std::printf("plain\n");
        filter().stdout_printf("direct\n");
        return rc;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.out, "2024-03-05 07:08:09 | captured\nplain\ndirect\n");
}

TEST(OutputFilterTest, ChildProcessesAndDirectDescriptorWritesAreNotCaptured) {
    ScratchDir dir;
    const ChildResult child = in_child(dir, [&] {
        set_clock(kMarch5);
        if (filter().set_output_filter_timestamper(false, true, nullptr, 0, fake_time) != 1) {
            return 1;
        }
        std::printf("stream\n");
        // The line has to reach the file before the direct write, which does not go through the
        // pipe and could otherwise overtake it.
        if (!wait_for_output(dir, "stream")) {
            return 2;
        }
        if (::write(STDOUT_FILENO, "direct\n", 7) != 7) {
            return 4;
        }
        // The shell inherits descriptor 1, which still leads to the real output, since the capture
        // redirects the C streams and not the descriptor. system waits for the shell, so "child"
        // is written before the capture stops.
        const int rc = std::system("echo child");
        return filter().clr_output_filter() == 1 && rc == 0 ? 0 : 3;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.out, "2024-03-05 07:08:09 | stream\ndirect\nchild\n");
}

TEST(OutputFilterTest, LogFileThatCannotBeOpenedInstallsNothing) {
    ScratchDir dir;
    const std::string base = dir.file("missing/kivofeed");
    const ChildResult child = in_child(dir, [&] {
        set_clock(kMarch5);
        // Here 0 is the result hoped for: the call returns 0 when nothing was installed, and that
        // becomes the exit code.
        const int rc =
            filter().set_output_filter_timestamper(false, true, base.c_str(), 1, fake_time);
        std::printf("plain\n");
        return rc;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.out, "plain\n");
    EXPECT_EQ(child.err, "Could not open " + base + ".log for writing!\n");
}

TEST(OutputFilterTest, LogFileLostAtANewDayIsReportedStampedAndOutputGoesOn) {
    ScratchDir dir;
    const std::filesystem::path logs = dir.path() / "logs";
    std::filesystem::create_directory(logs);
    const std::string base = (logs / "kivofeed").string();
    const ChildResult child = in_child(dir, [&] {
        set_clock(kMarch5);
        if (filter().set_output_filter_timestamper(false, true, base.c_str(), 1, fake_time) != 1) {
            return 1;
        }
        std::printf("one\n");
        if (!wait_for_output(dir, "one")) {
            return 2;
        }
        // Removing the directory does not disturb a file already open; the failure comes at the
        // change of day, when the log has to be opened again in a directory that is gone.
        std::filesystem::remove_all(logs);
        set_clock(kMarch5 + 86400);
        // More than the pipe holds: the pipe thread must never write into its own pipe.
        for (int i = 0; i < 2000; ++i) {
            std::printf("two %d %s\n", i, std::string(100, 'y').c_str());
        }
        return filter().clr_output_filter() == 1 ? 0 : 3;
    });
    EXPECT_EQ(child.exit_code, 0);
    // The whole of standard error is compared, so the message must appear once and not again for
    // each of the 2000 lines.
    EXPECT_EQ(child.err, "2024-03-06 07:08:09 | Could not open " + base + ".log for writing!\n");
    EXPECT_THAT(child.out, HasSubstr("2024-03-06 07:08:09 | two 1999 "));
}

// The prefix marks what went through the filter, so that lines passed on raw after the failure,
// such as "queued", can be told apart. stdout_printf writes to the real output, not back into the
// pipe.
void failing_filter(const char* line, OutputFilter& capture, const void*) {
    if (std::string(line).find("boom") != std::string::npos) {
        throw std::runtime_error("boom in filter");
    }
    capture.stdout_printf("F:%s", line);
}

TEST(OutputFilterTest, FailingFilterGivesTheStreamsBack) {
    ScratchDir dir;
    const ChildResult child = in_child(dir, [&] {
        set_clock(kMarch5);
        if (filter().set_output_filter(failing_filter, nullptr) != 1) {
            return 1;
        }
        std::printf("before\nboom\nqueued\n");
        // Far more than a pipe holds: this would block for good if nobody drained the pipe.
        const std::string chunk(1000, 'z');
        for (int i = 0; i < 300; ++i) {
            std::printf("%s\n", chunk.c_str());
        }
        // The pipe thread gives both streams back on its own.
        if (!test_support::eventually(
                [] {
                    // During a capture the streams sit on other descriptors; back at 1 and 2 they
                    // write to the child's files directly.
                    return ::fileno(stdout) == STDOUT_FILENO && ::fileno(stderr) == STDERR_FILENO;
                },
                5s)) {
            return 3;
        }
        std::printf("after\n");
        std::fprintf(stderr, "err after\n");
        // The capture still counts as installed after giving the streams back on its own, so
        // removing it returns 1.
        return filter().clr_output_filter() == 1 ? 0 : 2;
    });
    EXPECT_EQ(child.exit_code, 0);
    // The line that failed is dropped; everything else arrives, in order.
    const std::string head = "F:before\nqueued\n";
    const std::string tail_out = "\nafter\n";
    // The head has 16 characters, the 300 chunks 1001 each with their line ends, and "after" with
    // its line end 6: 300322 in total.
    EXPECT_EQ(child.out.size(), head.size() + 300 * 1001 + 6);
    EXPECT_EQ(child.out.substr(0, head.size()), head);
    EXPECT_EQ(std::count(child.out.begin(), child.out.end(), 'z'), 300 * 1000);
    EXPECT_TRUE(child.out.ends_with(tail_out));
    // Stamped with the system's time: a plain filter has the default time function.
    const std::string tail = " | OutputFilter - capture stopped: boom in filter\nerr after\n";
    EXPECT_THAT(child.err, testing::EndsWith(tail));
    // The date serves for its length alone, 19 characters, as the real time cannot be known.
    // Together with the ending, the size shows that nothing else was written to standard error.
    EXPECT_EQ(child.err.size(), std::string("2024-03-05 07:08:09").size() + tail.size());
}

}  // namespace
