// Holds the feed's datagrams while the data stream is down, in memory then on disk.

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <libcommon/clock.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kivo::tarsk {

struct OnDiskBufferSettings {
    // The raw data directory; the files go in a private folder inside it.
    std::filesystem::path base_directory = "/tmp";
    std::chrono::steady_clock::duration save_interval = std::chrono::seconds(120);
    std::uint32_t max_size_mb = 30;
    std::uint32_t min_available_space_mb = 10;
    // The program clock's seconds, for the file names.
    std::function<std::int64_t()> now_seconds;
    // The clock of the drop reports' schedule. Never null; it must outlive the buffer.
    const kivo::libcommon::Clock* clock = &kivo::libcommon::steady_clock();
    // The size of the folder's file system (0: it reports none, and then only the buffer's own
    // budget bounds it) and the bytes available to the program on it; nothing when it cannot
    // be queried. Tests replace it.
    std::function<std::optional<std::filesystem::space_info>(const std::filesystem::path&)> space;
    // The owner of a folder as the buffer judges it, from the folder and the owner its status
    // gives; empty: that owner. Tests stand in for another user's folder.
    std::function<uid_t(const std::filesystem::path& folder, uid_t owner)> folder_owner;
};

// Keeps the feed's datagrams while the data stream is down: in memory first, then every save
// interval in one buffer file, within the disk's free space (where it has a size) and the
// buffer's own budget. The
// stored files are taken back oldest first, and survive a restart of the program.
class OnDiskMessageBuffer {
public:
    static constexpr const char* kFolderName = "kivofeed-tarsk";
    // Folders of this name followed by "-" and more are the buffer's own when the fixed one was
    // taken; files left in them are replayed too.
    static constexpr const char* kPrivateFolderPrefix = "kivofeed-tarsk-";

    explicit OnDiskMessageBuffer(OnDiskBufferSettings settings);
    ~OnDiskMessageBuffer();
    OnDiskMessageBuffer(const OnDiskMessageBuffer&) = delete;
    OnDiskMessageBuffer& operator=(const OnDiskMessageBuffer&) = delete;

    void add_message_to_buffer(std::string datagram);
    // The datagrams of the oldest stored file, which is removed; empty when none is left.
    std::vector<std::string> pop_oldest_buffered_messages() const;
    // Stops the saves for good; datagrams added afterwards are dropped. Safe twice.
    void terminate();

    // The private folder new files go to, or empty when none could be made safe (nothing is
    // stored then).
    const std::filesystem::path& directory() const { return m_directory; }
    // Folders of earlier runs whose files are replayed; each is removed once empty.
    const std::vector<std::filesystem::path>& adopted_folders() const { return m_adopted; }
    // Datagrams lost so far: no room, no folder, a failed write, or a full memory queue.
    std::uint64_t dropped() const { return m_dropped.load(); }

private:
    struct BufferFile {
        std::int64_t seconds;
        std::uint64_t sequence;
        std::filesystem::path path;
        bool operator<(const BufferFile& other) const;
    };

    void on_add_message_to_buffer(std::string datagram);
    void schedule_save_to_disk();
    void on_save_to_disk_timer_expired(const boost::system::error_code& error);
    void save_queue_to_disk();
    bool write_to_disk(const std::string& body);
    std::vector<BufferFile> get_buffer_files() const;
    std::uint64_t get_ondisk_size_bytes(const std::vector<BufferFile>& files) const;
    void drop(std::uint64_t count, const char* why);

    const OnDiskBufferSettings m_settings;
    const std::uint64_t m_max_queue_bytes;
    std::filesystem::path m_directory;
    std::vector<std::filesystem::path> m_adopted;
    std::deque<std::string> m_queue;
    std::uint64_t m_queue_bytes = 0;
    std::uint64_t m_next_sequence = 0;
    std::atomic<bool> m_stopped{false};
    std::atomic<std::uint64_t> m_dropped{0};
    std::chrono::steady_clock::time_point m_last_drop_report{};
    std::uint64_t m_unreported_drops = 0;

    // Held over a save from sizing to the end of its write, and over a whole pop, so no file is
    // read while written or sized while removed.
    mutable std::mutex m_files_mutex;
    // Files replayed but not removable: never replayed twice.
    mutable std::set<std::filesystem::path> m_spent;

    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    boost::asio::steady_timer m_save_timer;
    std::jthread m_worker;
};

// The datagrams of one buffer file's body, up to its first damaged field.
std::vector<std::string> parse_buffered_messages(const std::string& body);

// The private folder `name` under `base`, made 0700 when missing. When it exists and is not a
// real folder of this user with mode 0700, a new private folder "{name}-XXXXXX" made by mkdtemp
// in its place, named in the log. Empty when neither can be had, with the reason in the log.
std::filesystem::path prepare_private_folder(const std::filesystem::path& base,
                                             const std::string& name,
                                             const OnDiskBufferSettings& settings);

}  // namespace kivo::tarsk
