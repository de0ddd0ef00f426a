// Whole-file reads, the program's path rules, pid files, moves, dump paths and thread names.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <libcommon/options.h>
#include <libcommon/util_file.h>
#include <libcommon/util_system.h>
#include <libcommon/util_thread.h>

#include <test_support/logged_by.h>
#include <test_support/scratch_dir.h>
#include <test_support/watchdog.h>

namespace {

// Runs the file, path and thread-name helpers against real files, mostly in a scratch directory of
// each test's own. The path tests also change state of the whole process, the stored argv and
// HOME, and put a value back afterwards, so they must not run beside other threads that read
// either. Failure cases are checked by return value, and for refused pid files by the logged line
// as well.
TEST(LoadFileTest, WholeFileWhateverTheHint) {
    ScratchDir dir;
    const std::string path = dir.file("data");
    std::string content(5000, '\0');
    // 7 and 256 have no common factor, so the pattern passes through all 256 byte values, zero
    // included, before it repeats. A read that stops at a zero byte, or repeats a 10-byte piece,
    // gives a different string.
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 7);
    }
    write_file(path, content);
    EXPECT_EQ(util::load_file(path, 10u), content);  // the hint sizes the pieces only
    EXPECT_EQ(util::load_file(path, std::nullopt), content);
    // A hint of 0 is the exception: nothing is read, although the file has 5000 bytes.
    EXPECT_EQ(util::load_file(path, 0u), "");
    EXPECT_EQ(util::load_file(dir.file("missing"), std::nullopt), "");
    // Files whose size the kernel does not know read in full too.
    EXPECT_THAT(util::load_file("/proc/self/status", std::nullopt), testing::HasSubstr("Pid:"));
}

// Installs a made-up argv[0] in the shared ArgsData for as long as the object lives. The
// destructor resets to null and 0 rather than to earlier values, so two objects must not overlap.
// The stored pointers lead into this object, which therefore has to stay in place.
class ProgramPath {
public:
    explicit ProgramPath(const char* argv0) : m_text(argv0) {
        auto& args = libcommon_impl::ArgsData::instance();
        m_argv[0] = m_text.data();
        args.argv = m_argv;
        args.argc = 1;
    }
    ~ProgramPath() {
        libcommon_impl::ArgsData::instance().argv = nullptr;
        libcommon_impl::ArgsData::instance().argc = 0;
    }

private:
    std::string m_text;
    // The second entry stays null, so argv[argc] is null as it is for main.
    char* m_argv[2] = {nullptr, nullptr};
};

TEST(RealpathTest, ProgramRelativeRules) {
    struct Case {
        const char* argv0;
        const char* path;
        const char* expected;
    };
    // The last row needs /usr/bin to exist as a real directory, since its result comes from the
    // file system; the others are expected as plain text joins.
    const Case cases[] = {
        {"/usr/bin/prog", "./a.ini", "/usr/bin/a.ini"},
        {"/usr/bin/prog", "a.ini", "/usr/bin/a.ini"},
        {"prog", "a.ini", "./a.ini"},
        {"prog", "./a.ini", "/a.ini"},                          // no directory in argv[0]
        {"/usr/bin/prog", "/nonexistent/x", "/nonexistent/x"},  // unchanged
        {"/usr/bin/prog", "/usr/bin/../bin", "/usr/bin"},       // canonical
    };
    for (const Case& row : cases) {
        // Built anew for each row, so the previous row's argv is cleared before the next is set.
        ProgramPath program(row.argv0);
        EXPECT_EQ(util::realpath(row.path), row.expected) << row.argv0 << " " << row.path;
    }
}

TEST(RealpathTest, HomeRules) {
    struct Case {
        const char* home;  // null: unset
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"/home/u", "~/x", "/home/u/x"},
        {"/home/u/", "~/x", "/home/u/x"},
        {"/", "~/x", "/x"},
        {nullptr, "~/x", ""},
        {"", "~/x", ""},
        {"~", "~/x", "./~/x"},  // a HOME of "~" is not expanded again: no endless recursion
    };
    const char* saved = std::getenv("HOME");
    // Copied before the loop, since setenv and unsetenv may invalidate the pointer that getenv
    // returned.
    const std::string saved_home = saved != nullptr ? saved : "";
    // Without a directory in argv[0], a relative result gets "./" in front. That explains the last
    // row: HOME "~" turns "~/x" into "~/x" again, which is then treated as a relative path and
    // becomes "./~/x".
    ProgramPath program("prog");
    for (const Case& row : cases) {
        if (row.home != nullptr) {
            ::setenv("HOME", row.home, 1);
        } else {
            ::unsetenv("HOME");
        }
        EXPECT_EQ(util::realpath(row.path), row.expected) << (row.home ? row.home : "(unset)");
    }
    ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(FileTest, WritePidMoveAndModificationTime) {
    ScratchDir dir;
    const std::string pid_file = dir.file("x.pid");
    ASSERT_TRUE(util::write_pid(pid_file.c_str()));
    // The comparison is exact: the file holds the digits alone, with no line end.
    EXPECT_EQ(read_file(pid_file), std::to_string(::getpid()));
    EXPECT_FALSE(util::write_pid(dir.file("no/such/dir").c_str()));

    const std::string moved = dir.file("moved");
    EXPECT_TRUE(util::mv(pid_file.c_str(), moved.c_str(), false));
    EXPECT_EQ(read_file(moved), std::to_string(::getpid()));
    EXPECT_FALSE(std::filesystem::exists(pid_file));
    EXPECT_FALSE(util::mv(pid_file.c_str(), moved.c_str(), false));

    // A tolerance of 5 seconds covers the rounding of the file time and a slow run.
    EXPECT_NEAR(static_cast<double>(util::mtime(moved.c_str())), util::gettimeofday(), 5.0);
    EXPECT_EQ(util::mtime(dir.file("missing").c_str()), 0);
}

// The PID file's directory may be writable by others: a planted link must not redirect the
// write, and a planted FIFO must not block start-up (with no reader the open itself would).
TEST(FileTest, WritePidRefusesAPlantedFifoOrLink) {
    ScratchDir dir;
    const std::string victim = dir.file("victim");
    write_file(victim, "precious");
    const struct {
        const char* name;
        int kind;  // 0 a FIFO nobody reads, 1 a FIFO with a reader, 2 a link
        const char* line;
    } cases[] = {
        {"lonely.pid", 0, " is not a regular file, not opened"},
        {"read.pid", 1, " is not a regular file, not opened"},
        {"link.pid", 2, " is a symbolic link, not opened"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file(c.name);
        ASSERT_EQ(
            c.kind == 2 ? ::symlink(victim.c_str(), path.c_str()) : ::mkfifo(path.c_str(), 0600),
            0);
        // O_NONBLOCK lets this open return although nobody writes yet. With a reader present an
        // open for writing would succeed, so this row shows that the refusal depends on the file's
        // type.
        const int reader =
            c.kind == 1 ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        std::string log;
        within(std::chrono::seconds(10), [&] {
            log = logged_by([&] { EXPECT_FALSE(util::write_pid(path.c_str())) << c.name; });
        });
        EXPECT_THAT(log, testing::HasSubstr(path + c.line));
        if (reader >= 0) {
            char byte = 0;
            // Zero means an empty FIFO with no writer left; a written byte would give 1.
            EXPECT_EQ(::read(reader, &byte, 1), 0) << "nothing was written into the FIFO";
            ::close(reader);
        }
    }
    EXPECT_EQ(read_file(victim), "precious");
}

TEST(FileTest, MoveAcrossFileSystemsCopies) {
    if (!std::filesystem::is_directory("/dev/shm")) {
        GTEST_SKIP() << "no /dev/shm";
    }
    ScratchDir dir;
    // The empty content comes second on purpose: the target still holds 200000 bytes from the
    // first round, so the copy must also cut an existing file down to nothing.
    for (const std::string& content : {std::string(200000, 'k'), std::string()}) {
        const std::string source = "/dev/shm/kivo_mv_test_" + std::to_string(::getpid());
        write_file(source, content);
        const std::string target = dir.file("copied");
        EXPECT_TRUE(util::mv(source.c_str(), target.c_str(), true));
        EXPECT_EQ(read_file(target), content);
        EXPECT_FALSE(std::filesystem::exists(source));
    }
}

TEST(FileTest, DumpPath) {
    ::unsetenv("KIVO_TEST_DUMPS");
    // The last argument is how many trailing components to remove: 2 takes "/a/b/c" to "/a", 0
    // leaves it whole. The name is joined with exactly one slash, and an empty name adds none. A
    // set variable replaces the whole result.
    EXPECT_EQ(util::get_dump_path("KIVO_TEST_DUMPS", "/a/b/c", "dumps", 2), "/a/dumps");
    EXPECT_EQ(util::get_dump_path("KIVO_TEST_DUMPS", "/a/b/c", "/dumps", 0), "/a/b/c/dumps");
    EXPECT_EQ(util::get_dump_path("KIVO_TEST_DUMPS", "/a/b/c", "", 1), "/a/b");
    ::setenv("KIVO_TEST_DUMPS", "any text", 1);
    EXPECT_EQ(util::get_dump_path("KIVO_TEST_DUMPS", "/a/b/c", "dumps", 2), "any text");
    ::unsetenv("KIVO_TEST_DUMPS");
}

TEST(FileTest, Backtrace) {
    ScratchDir dir;
    const std::string path = dir.file("trace");
    ASSERT_TRUE(util::dump_backtrace(path.c_str()));
    const std::string trace = read_file(path);
    EXPECT_FALSE(trace.empty());
    EXPECT_THAT(trace, testing::HasSubstr("\n"));
    EXPECT_FALSE(util::dump_backtrace(dir.file("no/such/dir").c_str()));
}

std::string kernel_thread_name() {
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return name;
}

TEST(ThreadNameTest, NamesAreCutTo15Characters) {
    std::string registered;
    std::string kernel;
    std::string unnamed = "x";
    // A thread of its own, because the name belongs to the thread and would otherwise stay on the
    // one that runs the tests. The join comes before the strings are read.
    std::thread([&] {
        unnamed = util::util_thread_get_name();
        // This name has 16 characters, one more than Linux allows. pthread_setname_np refuses a
        // longer name outright, so it has to be cut before the call.
        util::util_thread_set_name("mlat_thread_main");
        registered = util::util_thread_get_name();
        kernel = kernel_thread_name();
    }).join();
    EXPECT_EQ(unnamed, "");
    EXPECT_EQ(registered, "mlat_thread_mai");
    EXPECT_EQ(kernel, "mlat_thread_mai");
}

}  // namespace
