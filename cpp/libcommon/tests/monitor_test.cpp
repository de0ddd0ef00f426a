// The status monitor's values, status file, renderings, automatic writes and planted files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <libcommon/console_logger.h>
#include <libcommon/monitor.h>
#include <libcommon/statsd.h>

#include <test_support/logged_by.h>
#include <test_support/scratch_dir.h>
#include <test_support/udp_listener.h>
#include <test_support/watchdog.h>

namespace {

using libcommon_impl::MonitorImpl;
using testing::HasSubstr;
using testing::Not;

// A monitor on a hand-driven clock, with relative file names placed in a scratch directory.
struct MonitorFixture : testing::Test {
    // The monitor's clock, read through the lambda below at each call. Time stands still until a
    // test changes this field, so whether a write is due depends on the test alone.
    std::int64_t now = 1000;
    // Declared before the monitor because members are initialised in this order and the monitor's
    // base directory comes from it. Destruction runs in reverse, so the monitor goes first.
    ScratchDir dir;
    MonitorImpl monitor{[this] { return now; }, dir.file("monitor") + "/"};
};

using MonitorTest = MonitorFixture;

// One value and the text it must be stored as. The row holds a function rather than a value, so
// that each call passes its own argument type; a common value type would convert it beforehand.
struct FormatCase {
    const char* why;
    std::function<void(MonitorImpl&)> set;
    const char* text;
};

TEST_F(MonitorTest, ValuesAreStoredAsTheirText) {
    // A pointer variable, where the literal rows pass a character array: the two are different
    // argument types to set.
    const char* c_string = "yes";
    const FormatCase cases[] = {
        {"bool true", [](MonitorImpl& m) { m.set("k", true); }, "true"},
        {"bool false", [](MonitorImpl& m) { m.set("k", false); }, "false"},
        {"negative int", [](MonitorImpl& m) { m.set("k", -7); }, "-7"},
        {"long", [](MonitorImpl& m) { m.set("k", -2147483647L); }, "-2147483647"},
        {"unsigned", [](MonitorImpl& m) { m.set("k", 4294967295u); }, "4294967295"},
        {"double one half", [](MonitorImpl& m) { m.set("k", 0.5); }, "0.5"},
        {"whole double", [](MonitorImpl& m) { m.set("k", 3.0); }, "3"},
        {"last fixed large double", [](MonitorImpl& m) { m.set("k", 1e15); }, "1000000000000000"},
        {"first exponent large double", [](MonitorImpl& m) { m.set("k", 1e16); }, "1e+16"},
        {"last fixed small double", [](MonitorImpl& m) { m.set("k", 1e-4); }, "0.0001"},
        {"first exponent small double", [](MonitorImpl& m) { m.set("k", 1e-5); }, "1e-05"},
        {"shortest round trip", [](MonitorImpl& m) { m.set("k", 0.1 + 0.2); },
         "0.30000000000000004"},
        {"nan", [](MonitorImpl& m) { m.set("k", std::nan("")); }, "nan"},
        {"inf", [](MonitorImpl& m) { m.set("k", std::numeric_limits<double>::infinity()); }, "inf"},
        {"-inf", [](MonitorImpl& m) { m.set("k", -std::numeric_limits<double>::infinity()); },
         "-inf"},
        {"literal", [](MonitorImpl& m) { m.set("k", "yes"); }, "yes"},
        {"C string", [&](MonitorImpl& m) { m.set("k", c_string); }, "yes"},
        {"long literal", [](MonitorImpl& m) { m.set("k", "SYSTEM-VALIDATED-EXTRA"); },
         "SYSTEM-VALIDATED-EXTRA"},
        {"std::string", [](MonitorImpl& m) { m.set("k", std::string("a b")); }, "a b"},
        {"UTF-8 text", [](MonitorImpl& m) { m.set("k", "Z\xC3\xBCrich"); }, "Z\xC3\xBCrich"},
    };
    // The rows share one monitor and one key, so each also replaces the text of the row before,
    // whatever type that was set from.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        row.set(monitor);
        EXPECT_EQ(monitor.get("k"), row.text);
    }
}

TEST_F(MonitorTest, NullCStringThrowsAndStoresNothing) {
    monitor.set("k", "before");
    const char* null_text = nullptr;
    // The throw has to come before the stored text is touched, so the earlier value is still there
    // afterwards.
    EXPECT_ANY_THROW(monitor.set("k", null_text));
    EXPECT_EQ(monitor.get("k"), "before");
    // A key that was never set gives no value at all, which callers can tell apart from an empty
    // text.
    EXPECT_EQ(monitor.get("absent"), std::nullopt);
}

struct IncrementCase {
    const char* why;
    const char* before;  // null: key absent
    std::uint64_t n;
    const char* after;
};

// Values are kept as text, so an increment parses the old text, adds n and stores the sum as text
// again. Only the leading number counts: "12abc" gives 12 + 1 = 13, and "abc" gives 0 + 5 = 5. The
// sum must not wrap at 32 bits: 4294967295 + 1 is 4294967296.
TEST_F(MonitorTest, Increment) {
    const IncrementCase cases[] = {
        {"absent key starts at n", nullptr, 1, "1"},
        {"adds to the number", "41", 1, "42"},
        {"letters count as 0", "abc", 5, "5"},
        {"digits then letters", "12abc", 1, "13"},
        {"leading blanks accepted", " 7", 1, "8"},
        {"past 32 bits", "4294967295", 1, "4294967296"},
        {"large increment", "0", 1ULL << 40, "1099511627776"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        // A new monitor for each row, so that the row without an earlier value really starts with
        // the key absent. It has no file open, and counting works without one.
        MonitorImpl fresh;
        if (row.before != nullptr) {
            fresh.set("c", row.before);
        }
        fresh.increment("c", row.n);
        EXPECT_EQ(fresh.get("c"), row.after);
    }
}

// Keys are ordered as bytes, not as numbers or words: "k10" comes before "k2" because '1' is less
// than '2', and "A" before "a". A key set twice has one line with its last value, and quotes in
// values are written as they are, unescaped.
TEST_F(MonitorTest, StatusFileLinesInByteWiseKeyOrder) {
    const std::string path = dir.file("status.txt");
    ASSERT_TRUE(monitor.open(path));
    monitor.set("k2", 2);
    monitor.set("k10", 10);
    monitor.set("a", "lower");
    monitor.set("A", "upper");
    monitor.set("a", "set twice");
    monitor.set("text", "with \"quotes\" and \xC3\xBC");
    // Bytes compare as unsigned on every platform: UTF-8 sorts after ASCII.
    monitor.set("\xC3\xA9t\xC3\xA9", "summer");
    monitor.set("zulu", "z");
    monitor.write(true);
    EXPECT_EQ(read_file(path),
              "A=upper\n"
              "a=set twice\n"
              "k10=10\n"
              "k2=2\n"
              "text=with \"quotes\" and \xC3\xBC\n"
              "zulu=z\n"
              "\xC3\xA9t\xC3\xA9=summer\n");
}

TEST_F(MonitorTest, RewriteCutsLongerEarlierContent) {
    const std::string path = dir.file("status.txt");
    ASSERT_TRUE(monitor.open(path));
    for (int i = 0; i < 10; ++i) {
        monitor.set(fmt::format("key{}", i), "a fairly long value to make the file longer");
    }
    monitor.write(true);
    // A second monitor, because the first still holds its ten keys and setting more would only
    // lengthen what it writes.
    MonitorImpl shorter{[this] { return now; }, dir.file("x/")};
    ASSERT_TRUE(shorter.open(path));
    // The same file, rewritten in place by a monitor holding three values.
    shorter.set("a", 1);
    shorter.set("b", 2);
    shorter.set("c", 3);
    shorter.write(true);
    EXPECT_EQ(read_file(path), "a=1\nb=2\nc=3\n");

    // This monitor holds no values and never writes, so the empty file is the work of open alone.
    // Earlier status text is therefore gone as soon as a monitor opens the path.
    MonitorImpl again{[this] { return now; }, dir.file("x/")};
    ASSERT_TRUE(again.open(path));
    EXPECT_EQ(read_file(path), "") << "opening empties the file";
}

TEST_F(MonitorTest, WriteLockedUnderTheCallersLock) {
    const std::string path = dir.file("status.txt");
    ASSERT_TRUE(monitor.open(path));
    monitor.set("termination_reason", "time jump");
    {
        // The inner block limits the lock to the write and releases it before the file is read.
        // write_locked must work while this thread already holds the lock.
        auto held = monitor.lock();
        monitor.write_locked(true);
    }
    EXPECT_EQ(read_file(path), "termination_reason=time jump\n");
}

// The text form differs from the status file: values are quoted and lines end in CR LF. In JSON
// each value is a string, even one set from a number, so 1 appears as "1".
TEST_F(MonitorTest, TextAndJsonRendering) {
    EXPECT_EQ(monitor.toString(), "");
    EXPECT_EQ(monitor.toJSON(), "{}");
    monitor.set("b", "two");
    monitor.set("a", 1);
    EXPECT_EQ(monitor.toString(), "a=\"1\"\r\nb=\"two\"\r\n");
    EXPECT_EQ(monitor.toJSON(), R"({"a":"1","b":"two"})");
}

TEST_F(MonitorTest, JsonEscapesWhatJsonRequiresAndNothingElse) {
    // The space after \x01 matters: a hex escape in a C++ literal takes in as many hex digits as
    // follow it.
    monitor.set("q\"k", std::string("quote\" back\\ nl\n cr\r tab\t bs\b ff\f one\x01 us\x1f"));
    monitor.set("utf8", "caf\xC3\xA9 \xE2\x82\xAC del\x7f");
    EXPECT_EQ(monitor.toJSON(),
              "{\"q\\\"k\":\"quote\\\" back\\\\ nl\\n cr\\r tab\\t bs\\b ff\\f one\\u0001 "
              "us\\u001f\",\"utf8\":\"caf\xC3\xA9 \xE2\x82\xAC del\x7f\"}");
    EXPECT_EQ(monitor.toString(),
              "q\"k=\"quote\" back\\ nl\n cr\r tab\t bs\b ff\f one\x01 us\x1f\"\r\n"
              "utf8=\"caf\xC3\xA9 \xE2\x82\xAC del\x7f\"\r\n");
}

// Values live in the monitor, not in the file, so opening a file empties only the file and the
// next write puts out what was set before.
TEST_F(MonitorTest, ValuesSetBeforeOpenAreWrittenLater) {
    monitor.set("early", "yes");
    const std::string path = dir.file("status.txt");
    ASSERT_TRUE(monitor.open(path));
    monitor.write(true);
    EXPECT_EQ(read_file(path), "early=yes\n");
}

TEST_F(MonitorTest, EmptyPathFailsWithTheSystemError) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(monitor.open(""));
    // The message is the path, a colon and the system's error text, so an empty path leaves the
    // line starting with the colon.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ": No such file or directory\n");
}

TEST_F(MonitorTest, ReopeningClosesTheOldFile) {
    ASSERT_TRUE(monitor.open(dir.file("first.txt")));
    testing::internal::CaptureStderr();
    // The directory "missing" does not exist, and open does not create it for a full path, so this
    // second open fails.
    EXPECT_FALSE(monitor.open(dir.file("missing/second.txt")));
    testing::internal::GetCapturedStderr();
    monitor.set("k", "v");
    monitor.write(false);
    // The failed open has already let go of the first file: the write after it must not land
    // there, and the file stays as empty as its own open left it.
    EXPECT_EQ(read_file(dir.file("first.txt")), "");
}

TEST_F(MonitorTest, DoesNotFollowALinkToAnotherFile) {
    const std::string victim = dir.file("victim.txt");
    write_file(victim, "precious\n");
    const std::string link = dir.file("status.txt");
    std::filesystem::create_symlink(victim, link);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(monitor.open(link));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(link + ": "));
    // Opening empties a file, so following the link would have destroyed this text even without a
    // write.
    EXPECT_EQ(read_file(victim), "precious\n");
}

// With a FIFO at the path every rewrite would block, under the monitor's lock, once the pipe
// filled; a link would let the rewrite land elsewhere.
TEST_F(MonitorTest, PlantedFifoOrLinkIsRefusedWithALogLine) {
    const std::string victim = dir.file("victim.txt");
    write_file(victim, "precious\n");
    const struct {
        const char* name;
        bool fifo;
        const char* line;
    } cases[] = {
        {"fifo.txt", true, " is not a regular file, not opened"},
        {"link.txt", false, " is a symbolic link, not opened"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file(c.name);
        ASSERT_EQ(c.fifo ? ::mkfifo(path.c_str(), 0600) : ::symlink(victim.c_str(), path.c_str()),
                  0);
        std::string log;
        testing::internal::CaptureStderr();
        // Opening or writing a FIFO can block for good when nobody reads it; the time limit turns
        // such a hang into a failure.
        within(std::chrono::seconds(10), [&] {
            log = logged_by([&] {
                EXPECT_FALSE(monitor.open(path)) << c.name;
                // Each rewrite would be "key=", 100 letters and a line break, 105 bytes, so the
                // loop offers 105,000 bytes, more than the 65,536 a Linux pipe holds by default.
                for (int i = 0; i < 1000; ++i) {  // far more than a pipe holds
                    monitor.set("key", std::string(100, 'x'));
                    monitor.write(false);
                }
            });
        });
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(log, HasSubstr(path + c.line));
    }
    // Checked after both cases, since either emptying or writing through the link would show here.
    EXPECT_EQ(read_file(victim), "precious\n");
}

TEST_F(MonitorTest, BaseDirectoryThatIsALinkIsRefused) {
    const std::filesystem::path elsewhere = dir.path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    // The link takes the name the fixture gave the monitor as its base directory, before any
    // relative open could create a real directory there.
    std::filesystem::create_directory_symlink(elsewhere, dir.path() / "monitor");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(monitor.open("decoder.txt"));
    testing::internal::GetCapturedStderr();
    // A refusal that came only after the file was created would leave it behind in the link's
    // target.
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "decoder.txt"));
}

// Finds the descriptor through /proc/self/fd, where Linux shows each open descriptor as a link
// named by its number and pointing to the file. The path must be spelled as the kernel reports it,
// absolute and without links, or nothing matches. No match fails the test instead of passing as an
// answer.
bool descriptor_is_close_on_exec(const std::string& path) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // With an error code, a descriptor that vanishes during the scan yields an empty path,
        // which does not match, instead of an exception.
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == path) {
            const int fd = std::stoi(entry.path().filename().string());
            return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
        }
    }
    ADD_FAILURE() << "no descriptor open on " << path;
    return false;
}

// Close-on-exec keeps programs that this process starts from inheriting the open status file.
TEST_F(MonitorTest, StatusFileDescriptorIsCloseOnExec) {
    const std::string path = dir.file("status.txt");
    ASSERT_TRUE(monitor.open(path));
    EXPECT_TRUE(descriptor_is_close_on_exec(path));
}

TEST_F(MonitorTest, RelativeNameGoesUnderTheBaseDirectory) {
    bool first_open = false;
    bool second_open = false;
    // Each open is logged separately, because only the first may report creating the directory;
    // the second finds it there.
    const std::string first_run = logged_by([&] { first_open = monitor.open("decoder.txt"); });
    const std::string second_run = logged_by([&] { second_open = monitor.open("decoder.txt"); });
    ASSERT_TRUE(first_open);
    ASSERT_TRUE(second_open);
    const std::string full = dir.file("monitor") + "/decoder.txt";
    EXPECT_TRUE(std::filesystem::exists(full));
    // The expected line contains the full signature of open, so changing its parameters or return
    // type changes this text too.
    EXPECT_THAT(first_run, HasSubstr("[I] bool libcommon_impl::MonitorImpl::open(std::string) - "
                                     "created base directory for " +
                                     full + "\n"));
    EXPECT_THAT(second_run, Not(HasSubstr("created base directory")));
}

TEST_F(MonitorTest, NoAutomaticWriteWithoutAnInterval) {
    const std::string path = dir.file("status.txt");
    ASSERT_TRUE(monitor.open(path));
    now += 100;
    monitor.set("k", "v");
    EXPECT_EQ(read_file(path), "");
}

// The write happens inside the set or increment that finds it due. Opened at 1000, the file stays
// empty until the set at 1001 writes 2. The increment to 3 in the same second is only kept in
// memory, and the one at 1002 writes 4. A skipped write thus loses no count, only delays it.
TEST_F(MonitorTest, AutomaticWriteOncePerInterval) {
    const std::string path = dir.file("status.txt");
    monitor.set_autowrite_interval(1);
    ASSERT_TRUE(monitor.open(path));
    monitor.set("a", 1);
    EXPECT_EQ(read_file(path), "") << "not due within the first second";
    ++now;
    monitor.set("a", 2);
    EXPECT_EQ(read_file(path), "a=2\n");
    monitor.increment("a", 1);
    EXPECT_EQ(read_file(path), "a=2\n") << "next write is a second later";
    ++now;
    monitor.increment("a", 1);
    EXPECT_EQ(read_file(path), "a=4\n");
    // An interval of 0 turns automatic writes off: ten seconds later the 5 is stored but not
    // written.
    monitor.set_autowrite_interval(0);
    now += 10;
    monitor.set("a", 5);
    EXPECT_EQ(read_file(path), "a=4\n") << "turned off";
}

TEST_F(MonitorTest, MissingFileIsReportedByWriteButNotByEverySetter) {
    monitor.set_autowrite_interval(1);
    const std::string text = logged_by([&] {
        for (int i = 0; i < 50; ++i) {
            // The clock moves a full interval before each set, so a write falls due each time
            // although no file was ever opened.
            ++now;
            monitor.set("k", i);
        }
        monitor.write(false);
        monitor.write(true);
    });
    // Compared as a whole, so that one further line fails the test: 50 setters and two explicit
    // writes may leave a single error between them, followed by the end marker.
    EXPECT_EQ(text, std::string("[E] write_locked - missing monitor file pointer\n[E] ") +
                        std::string(kEndOfTestOutput) + "\n");
}

TEST_F(MonitorTest, IncrementsAreForwardedToStatsD) {
    // The listener comes first, since its port goes into the settings and a datagram sent before
    // it exists would be lost.
    UdpListener collector;
    StatsD::Settings settings;
    settings.prefix = "kivo";
    settings.host = "127.0.0.1";
    settings.port = collector.port();
    settings.capacity = 1;
    monitor.set_statsd(std::make_unique<StatsD>(std::move(settings)));
    ASSERT_NE(monitor.statsd(), nullptr);
    monitor.increment("frames", 3);
    // StatsD's counter form: prefix, dot and key, then the amount and "c" for counter. The monitor
    // keeps its own count as well.
    EXPECT_EQ(collector.receive(), "kivo.frames:3|c");
    EXPECT_EQ(monitor.get("frames"), "3");
}

// Four threads add 500 each, so the count must be 2000; reading, adding and storing have to happen
// as one step, or two threads could store the same sum. The rendering calls walk the values while
// others change them. The fixture's clock is a plain integer, so it must not be moved while the
// threads run.
TEST_F(MonitorTest, ConcurrentSettersLoseNothing) {
    ASSERT_TRUE(monitor.open(dir.file("status.txt")));
    monitor.set_autowrite_interval(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 500; ++i) {
                monitor.increment("shared", 1);
                monitor.set(fmt::format("thread{}", t), i);
                (void)monitor.toJSON();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(monitor.get("shared"), "2000");
    EXPECT_EQ(monitor.get("thread3"), "499");
}

TEST(MonitorSingletonTest, OneMonitorPerProcess) {
    Monitor& monitor = Singleton<Monitor>::instance();
    EXPECT_EQ(&monitor, &Monitor::instance());
    // The shared monitor outlives this test, so the key remains set for whatever runs later in the
    // same process.
    monitor.impl.set("shutdown", "no");
    EXPECT_EQ(Monitor::instance().impl.get("shutdown"), "no");
}

}  // namespace
