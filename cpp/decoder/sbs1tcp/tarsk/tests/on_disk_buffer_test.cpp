// The tarsk on-disk buffer: files saved and given back in order, the space budget, damaged files.

#include <tarsk/on_disk_buffer.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kivo/proto/buffered_messages.pb.h>
#include <test_support/capture_stdout.h>
#include <test_support/scratch_dir.h>

#include <test_support/eventually.h>
#include <test_support/fake_feed_service.h>

namespace {

using test_support::eventually;

using namespace std::chrono_literals;
using kivo::tarsk::OnDiskBufferSettings;
using kivo::tarsk::OnDiskMessageBuffer;
namespace fs = std::filesystem;

constexpr std::uintmax_t kPlenty = std::uintmax_t{1} << 40;

struct Fixture {
    ScratchDir dir;
    std::atomic<std::int64_t> now{1700000000};
    std::atomic<std::uintmax_t> capacity{kPlenty};
    std::atomic<std::uintmax_t> free_space{kPlenty};
    // While `hold` is set, the next save waits in its free-space check (`held`). What is added
    // meanwhile is queued behind it on the buffer's thread, so the save after takes all of it
    // however long the test thread takes to add it.
    std::atomic<bool> hold{false};
    std::atomic<bool> held{false};

    OnDiskBufferSettings settings(std::chrono::milliseconds save_interval = 30ms) {
        OnDiskBufferSettings s;
        s.base_directory = dir.path();
        s.save_interval = save_interval;
        s.now_seconds = [this] { return now.load(); };
        s.space = [this](const fs::path&) {
            if (hold) {
                held = true;
                // Bounded, so a test that fails while holding still lets the buffer stop.
                eventually([this] { return !hold.load(); }, 10s);
                held = false;
            }
            return std::optional(
                fs::space_info{capacity.load(), free_space.load(), free_space.load()});
        };
        return s;
    }
    fs::path folder() const { return dir.path() / OnDiskMessageBuffer::kFolderName; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder())) {
            out.push_back(entry.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::size_t buffer_files() const {
        std::size_t n = 0;
        for (const auto& name : names()) {
            n += name.rfind("tarsk_", 0) == 0 && name.ends_with(".bin") ? 1 : 0;
        }
        return n;
    }
};

std::string body_of(const std::vector<std::string>& datagrams) {
    kivo::proto::BufferedMessages messages;
    for (const auto& d : datagrams) {
        messages.add_message(d);
    }
    return messages.SerializeAsString();
}

TEST(OnDiskMessageBuffer, SavesOneFilePerIntervalAndGivesThemBackOldestFirst) {
    Fixture f;
    OnDiskMessageBuffer buffer(f.settings());
    ASSERT_EQ(buffer.directory(), f.folder());
    struct stat info {};
    ASSERT_EQ(::stat(f.folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700U);
    // Files of other kinds in the folder are never counted, read or removed.
    write_file((f.folder() / "raw_1700000000.zstd").string(), "raw");
    write_file((f.folder() / "tarsk_notes.txt").string(), "notes");

    buffer.add_message_to_buffer("abc");
    ASSERT_TRUE(eventually([&] { return f.buffer_files() == 1; }));
    // The body is one BufferedMessages: field 1, length 3, the bytes. The file shows in the
    // folder before its bytes are written (the buffer reads it only under its lock), so the
    // test waits for them.
    const std::string first_name = f.names()[1];
    EXPECT_EQ(first_name.rfind("tarsk_1700000000_", 0), 0U) << first_name;
    const std::string first_body =
        "\x0a\x03"
        "abc";
    EXPECT_TRUE(eventually([&] {
        return read_file((f.folder() / first_name).string()) == first_body;
    })) << read_file((f.folder() / first_name).string());

    // A later second sorts after the first; two saves in one second keep apart; what is added
    // while a save is under way goes, all of it, to the next file.
    f.hold = true;
    buffer.add_message_to_buffer("def");
    ASSERT_TRUE(eventually([&] { return f.held.load(); }));
    f.now = 1700000001;
    buffer.add_message_to_buffer(std::string(128, 'x'));
    buffer.add_message_to_buffer("ghi");
    f.hold = false;
    ASSERT_TRUE(eventually([&] { return f.buffer_files() == 3; }));
    EXPECT_EQ(f.names(), (std::vector<std::string>{"raw_1700000000.zstd", "tarsk_1700000000_0.bin",
                                                   "tarsk_1700000001_1.bin",
                                                   "tarsk_1700000001_2.bin", "tarsk_notes.txt"}));

    EXPECT_EQ(buffer.pop_oldest_buffered_messages(), std::vector<std::string>{"abc"});
    EXPECT_EQ(buffer.pop_oldest_buffered_messages(), std::vector<std::string>{"def"});
    EXPECT_EQ(buffer.pop_oldest_buffered_messages(),
              (std::vector<std::string>{std::string(128, 'x'), "ghi"}));
    EXPECT_TRUE(buffer.pop_oldest_buffered_messages().empty());
    EXPECT_EQ(f.names(), (std::vector<std::string>{"raw_1700000000.zstd", "tarsk_notes.txt"}));
    EXPECT_EQ(buffer.dropped(), 0U);
}

TEST(OnDiskMessageBuffer, KeepsTheFreeSpaceAndItsBudget) {
    struct Row {
        const char* what;
        std::uintmax_t capacity;
        std::uintmax_t free_space;
        std::uintmax_t stored;  // bytes of an earlier file in the folder
        bool saved;
    };
    const Row rows[] = {
        // The byte count is shifted by 20 first, then must be above the minimum of 10.
        {"one byte short of 11 MB free", kPlenty, (std::uintmax_t{11} << 20) - 1, 0, false},
        {"11 MB free", kPlenty, std::uintmax_t{11} << 20, 0, true},
        // A tmpfs without a size limit reports 0 blocks of 0.
        {"a file system of no size", 0, 0, 0, true},
        {"a file system of no size, the budget used up", 0, 0, std::uintmax_t{30} << 20, false},
    };
    for (const auto& row : rows) {
        Fixture f;
        f.capacity = row.capacity;
        f.free_space = row.free_space;
        OnDiskMessageBuffer buffer(f.settings());
        if (row.stored != 0) {
            const fs::path planted = f.folder() / "tarsk_1_0.bin";
            write_file(planted.string(), "");
            fs::resize_file(planted, row.stored);
        }
        const std::size_t before = f.buffer_files();
        buffer.add_message_to_buffer("d1");
        buffer.add_message_to_buffer("d2");
        ASSERT_TRUE(eventually([&] {
            return f.buffer_files() == before + 1 || buffer.dropped() == 2;
        })) << row.what;
        EXPECT_EQ(f.buffer_files(), before + (row.saved ? 1U : 0U)) << row.what;
        EXPECT_EQ(buffer.dropped(), row.saved ? 0U : 2U) << row.what;
    }

    // 29.9 MB stored with a budget of 30, and one 40 KiB piece saved: of the four pieces of
    // the next save, the one that crosses 30 MB is still packed, the ones after it wait and are
    // dropped at the save after, which finds the budget used up.
    Fixture f;
    OnDiskMessageBuffer buffer(f.settings());
    const fs::path planted = f.folder() / "tarsk_1_0.bin";
    write_file(planted.string(), "");
    fs::resize_file(planted, (std::uintmax_t{30} << 20) - 100 * 1024);
    const std::string piece(40 * 1024, 'p');
    f.hold = true;
    buffer.add_message_to_buffer(piece);
    ASSERT_TRUE(eventually([&] { return f.held.load(); }));
    for (int i = 0; i < 4; ++i) {
        buffer.add_message_to_buffer(piece);
    }
    f.hold = false;
    ASSERT_TRUE(eventually([&] { return buffer.dropped() == 2; }));
    EXPECT_EQ(f.buffer_files(), 3U);
    fs::remove(planted);
    EXPECT_EQ(buffer.pop_oldest_buffered_messages(), std::vector<std::string>(1, piece));
    EXPECT_EQ(buffer.pop_oldest_buffered_messages(), std::vector<std::string>(2, piece));
}

TEST(OnDiskMessageBuffer, ADamagedEmptyOrLinkedFileNeverBlocksTheLaterOnes) {
    Fixture f;
    OnDiskMessageBuffer buffer(f.settings(1h));
    // Two datagrams, then a field cut short.
    write_file((f.folder() / "tarsk_1_0.bin").string(),
               body_of({"d1", "d2"}) + std::string("\x0a\x50"
                                                   "cut",
                                                   5));
    write_file((f.folder() / "tarsk_2_0.bin").string(), "");
    write_file((f.folder() / "tarsk_3_0.bin").string(), std::string("\xff\xff\xff", 3));
    // A link placed in the folder is neither followed nor removed.
    const std::string outside = f.dir.file("outside.bin");
    write_file(outside, body_of({"planted"}));
    fs::create_symlink(outside, f.folder() / "tarsk_4_0.bin");
    write_file((f.folder() / "tarsk_5_0.bin").string(), body_of({"d5"}));

    StdoutCapture out;
    EXPECT_EQ(buffer.pop_oldest_buffered_messages(), (std::vector<std::string>{"d1", "d2"}));
    EXPECT_EQ(buffer.pop_oldest_buffered_messages(), std::vector<std::string>{"d5"});
    EXPECT_TRUE(buffer.pop_oldest_buffered_messages().empty());
    EXPECT_EQ(f.names(), std::vector<std::string>{"tarsk_4_0.bin"});
    EXPECT_EQ(read_file(outside), body_of({"planted"}));
}

// The owner check as it would go for a fixed folder made first by another user.
void take_by_another_user(OnDiskBufferSettings& settings, const fs::path& taken) {
    settings.folder_owner = [taken](const fs::path& folder, uid_t owner) {
        return folder == taken ? owner + 1 : owner;
    };
}

std::size_t files_in(const fs::path& folder) {
    std::error_code error;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder, error), fs::directory_iterator()));
}

TEST(OnDiskMessageBuffer, AFolderThatIsNotPrivateGivesWayToAFreshPrivateOne) {
    struct Row {
        const char* what;
        void (*plant)(const fs::path& folder, const fs::path& base);
        bool another_users;
    };
    const Row rows[] = {
        {"another user's private folder",
         [](const fs::path& folder, const fs::path&) {
             fs::create_directory(folder);
             ::chmod(folder.c_str(), 0700);
         },
         true},
        {"a folder others can read",
         [](const fs::path& folder, const fs::path&) {
             fs::create_directory(folder);
             ::chmod(folder.c_str(), 0755);
         },
         false},
        {"a link to a private folder",
         [](const fs::path& folder, const fs::path& base) {
             fs::create_directory(base / "elsewhere");
             ::chmod((base / "elsewhere").c_str(), 0700);
             fs::create_directory_symlink(base / "elsewhere", folder);
         },
         false},
        {"a file", [](const fs::path& folder, const fs::path&) { write_file(folder.string(), ""); },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Fixture f;
        row.plant(f.folder(), f.dir.path());
        auto settings = f.settings();
        if (row.another_users) {
            take_by_another_user(settings, f.folder());
        }
        StdoutCapture out;
        OnDiskMessageBuffer buffer(settings);
        const fs::path fresh = buffer.directory();
        ASSERT_EQ(fresh.parent_path(), f.dir.path());
        EXPECT_EQ(fresh.filename().string().rfind("kivofeed-tarsk-", 0), 0U) << fresh;
        EXPECT_EQ(fresh.filename().string().size(), std::string("kivofeed-tarsk-XXXXXX").size());
        struct stat info {};
        ASSERT_EQ(::lstat(fresh.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0700U);
        std::fflush(stdout);
        EXPECT_THAT(out.text(), testing::HasSubstr("; buffering in " + fresh.string() + "\n"));

        // Sent while the stream is down, given back when it is up again.
        buffer.add_message_to_buffer("kept");
        ASSERT_TRUE(eventually([&] { return files_in(fresh) == 1; }));
        EXPECT_EQ(buffer.pop_oldest_buffered_messages(), std::vector<std::string>{"kept"});
        EXPECT_EQ(buffer.dropped(), 0U);
        EXPECT_EQ(files_in(f.dir.path() / "elsewhere"), 0U);
    }

    // Nowhere to make a folder: nothing is stored, and nothing is kept in memory for it.
    Fixture f;
    fs::remove_all(f.dir.path());
    StdoutCapture out;
    OnDiskMessageBuffer buffer(f.settings());
    EXPECT_TRUE(buffer.directory().empty());
    buffer.add_message_to_buffer("lost");
    EXPECT_TRUE(eventually([&] { return buffer.dropped() == 1; }));
    EXPECT_TRUE(buffer.pop_oldest_buffered_messages().empty());
}

TEST(OnDiskMessageBuffer, ALaterStartReplaysWhatEarlierPrivateFoldersHold) {
    Fixture f;
    auto settings = f.settings();
    take_by_another_user(settings, f.folder());
    fs::create_directory(f.folder());
    StdoutCapture out;
    fs::path earlier;
    {
        OnDiskMessageBuffer first(settings);
        earlier = first.directory();
        first.add_message_to_buffer("d1");
        ASSERT_TRUE(eventually([&] { return files_in(earlier) == 1; }));
        f.now = 1700000001;
        first.add_message_to_buffer("d2");
        ASSERT_TRUE(eventually([&] { return files_in(earlier) == 2; }));
    }
    // Folders of the name that are not this user's private ones are never read.
    const fs::path open_folder = f.dir.path() / "kivofeed-tarsk-open";
    fs::create_directory(open_folder);
    ::chmod(open_folder.c_str(), 0755);
    write_file((open_folder / "tarsk_1_0.bin").string(), body_of({"planted"}));
    const fs::path others = f.dir.path() / "kivofeed-tarsk-other";
    fs::create_directory(others);
    ::chmod(others.c_str(), 0700);
    write_file((others / "tarsk_1_0.bin").string(), body_of({"planted"}));
    settings.folder_owner = [&](const fs::path& folder, uid_t owner) {
        return folder == f.folder() || folder == others ? owner + 1 : owner;
    };
    // An empty one of this user's goes at the start.
    const fs::path empty = f.dir.path() / "kivofeed-tarsk-empty";
    fs::create_directory(empty);
    ::chmod(empty.c_str(), 0700);
    // What is left there counts toward the budget: a save finds it used up.
    const fs::path large = earlier / "tarsk_1_0.bin";
    write_file(large.string(), "");
    fs::resize_file(large, std::uintmax_t{30} << 20);

    OnDiskMessageBuffer second(settings);
    EXPECT_NE(second.directory(), earlier);
    EXPECT_EQ(second.adopted_folders(), std::vector<fs::path>{earlier});
    EXPECT_FALSE(fs::exists(empty));
    second.add_message_to_buffer("no room");
    ASSERT_TRUE(eventually([&] { return second.dropped() == 1; }));

    fs::remove(large);
    EXPECT_EQ(second.pop_oldest_buffered_messages(), std::vector<std::string>{"d1"});
    EXPECT_TRUE(fs::exists(earlier));
    EXPECT_EQ(second.pop_oldest_buffered_messages(), std::vector<std::string>{"d2"});
    EXPECT_FALSE(fs::exists(earlier));  // emptied, removed
    EXPECT_TRUE(second.pop_oldest_buffered_messages().empty());
    EXPECT_EQ(read_file((open_folder / "tarsk_1_0.bin").string()), body_of({"planted"}));
    EXPECT_EQ(read_file((others / "tarsk_1_0.bin").string()), body_of({"planted"}));
}

TEST(OnDiskMessageBuffer, MemoryStaysWithinTheBudgetAlsoAfterTheEnd) {
    Fixture f;
    auto settings = f.settings(1h);
    settings.max_size_mb = 1;
    OnDiskMessageBuffer buffer(settings);
    StdoutCapture out;
    buffer.add_message_to_buffer(std::string(600 * 1024, 'a'));
    buffer.add_message_to_buffer(std::string(600 * 1024, 'b'));
    ASSERT_TRUE(eventually([&] { return buffer.dropped() == 1; }));
    buffer.terminate();
    buffer.add_message_to_buffer("after the end");
    EXPECT_EQ(buffer.dropped(), 2U);
}

}  // namespace
