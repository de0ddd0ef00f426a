// Saves, budgets, replays and cleans up the feed's buffer files.

#include "tarsk/on_disk_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <tuple>
#include <utility>

#include <fmt/core.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <kivo/proto/buffered_messages.pb.h>
#include <libcommon/util_thread.h>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace kivo::tarsk {

namespace {

// Holds datagrams in a memory queue, moves them to numbered files once per save interval and hands
// the files back oldest first. One loop thread owns the queue and its byte count: callers only
// post to it, and a timer on the same loop does the saves. Replay runs on its caller's thread, so
// m_files_mutex keeps it apart from a save. Size is checked both when queuing and when saving, and
// what finds no room is dropped and counted. Folders left by earlier runs are replayed along with
// the current one.
constexpr std::string_view kPrefix = "tarsk_";
constexpr std::string_view kExtension = ".bin";
constexpr auto kDropReportInterval = std::chrono::seconds(60);

std::string error_text(int error) {
    return std::strerror(error);
}

// "tarsk_<seconds>.bin" or "tarsk_<seconds>_<sequence>.bin"; other names are not buffer files.
std::optional<std::pair<std::int64_t, std::uint64_t>> parse_name(std::string_view name) {
    if (!name.starts_with(kPrefix) || !name.ends_with(kExtension)) {
        return std::nullopt;
    }
    // The prefix ends in "_" and the extension starts with ".", so in a name that passed both
    // tests they cannot overlap, and at the least an empty middle is left, which the number parse
    // refuses.
    name.remove_prefix(kPrefix.size());
    name.remove_suffix(kExtension.size());
    std::int64_t seconds = 0;
    std::uint64_t sequence = 0;
    const char* end = name.data() + name.size();
    auto [next, error] = std::from_chars(name.data(), end, seconds);
    if (error != std::errc() || next == name.data()) {
        return std::nullopt;
    }
    // "tarsk_1700000000_12.bin" gives {1700000000, 12}; without the second number the sequence
    // stays 0. Anything left over after either number rejects the name.
    if (next != end) {
        if (*next != '_') {
            return std::nullopt;
        }
        const char* start = next + 1;
        auto [last, sequence_error] = std::from_chars(start, end, sequence);
        if (sequence_error != std::errc() || last != end || last == start) {
            return std::nullopt;
        }
    }
    return std::pair{seconds, sequence};
}

// O_NOFOLLOW refuses a link as the last part of the path, and the type is checked on the open
// descriptor, so the file tested is the file read. An empty file gives an empty string, which
// differs from the nullopt of a failure.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    std::optional<std::string> body;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        body.emplace();
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                // Half a file is not passed on: a read error discards what was gathered so far.
                body.reset();
                break;
            }
            if (n == 0) {
                break;
            }
            body->append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return body;
}

std::optional<std::filesystem::space_info> filesystem_space(const std::filesystem::path& path) {
    std::error_code error;
    const auto space = std::filesystem::space(path, error);
    if (error) {
        return std::nullopt;
    }
    return space;
}

// Anyone else able to place files there could have them sent as this receiver's data, or have
// this program write through a link.
bool is_private_folder(const std::filesystem::path& folder, const OnDiskBufferSettings& settings) {
    // lstat looks at the name itself, so a link to a folder fails the directory test even if its
    // target would pass.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return false;
    }
    const uid_t owner =
        settings.folder_owner ? settings.folder_owner(folder, info.st_uid) : info.st_uid;
    // The mask covers the set-id and sticky bits as well, so a folder of mode 01700 is refused
    // just like one of mode 0755.
    return owner == ::geteuid() && (info.st_mode & 07777) == 0700;
}

// A name taken by someone else must not turn the buffer off: a fresh folder only this user can
// have made takes its place.
std::filesystem::path make_fresh_folder(const std::filesystem::path& taken) {
    // mkdtemp replaces the X characters in this string, so afterwards it holds the real path,
    // which is what gets returned.
    std::string pattern = taken.string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr || ::chmod(pattern.c_str(), 0700) != 0) {
        fmt::print(
            "[e]OnDiskMessageBuffer: The buffer folder {} is not a folder of this user with mode "
            "0700, and no private folder could be made beside it: {}; nothing is buffered on "
            "disk\n",
            taken.string(), error_text(errno));
        return {};
    }
    fmt::print(
        "[w]OnDiskMessageBuffer: The buffer folder {} is not a folder of this user with mode "
        "0700; buffering in {}\n",
        taken.string(), pattern);
    return pattern;
}

// Earlier runs' private folders under `base`, other than `current`. Empty ones are removed.
std::vector<std::filesystem::path> adopt_earlier_folders(const std::filesystem::path& base,
                                                         const std::filesystem::path& current,
                                                         const OnDiskBufferSettings& settings) {
    std::vector<std::filesystem::path> adopted;
    std::error_code error;
    // A base folder that cannot be listed yields no entries, so nothing is adopted and start-up
    // goes on.
    for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(OnDiskMessageBuffer::kPrivateFolderPrefix) ||
            entry.path() == current || !is_private_folder(entry.path(), settings)) {
            continue;
        }
        // rmdir succeeds only on an empty folder, so one call both clears away the empty ones and
        // picks out those that still hold something.
        if (::rmdir(entry.path().c_str()) != 0) {
            adopted.push_back(entry.path());
        }
    }
    std::sort(adopted.begin(), adopted.end());
    return adopted;
}

}  // namespace

// Walks the protobuf wire format field by field instead of parsing the message as a whole, so
// damage costs only what follows it: a body cut inside its third datagram still yields the first
// two. Unknown fields are skipped.
std::vector<std::string> parse_buffered_messages(const std::string& body) {
    using google::protobuf::internal::WireFormatLite;
    std::vector<std::string> datagrams;
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(body.data()),
                                              static_cast<int>(body.size()));
    in.SetTotalBytesLimit(static_cast<int>(body.size()));
    for (;;) {
        const std::uint32_t tag = in.ReadTag();
        // ReadTag gives 0 at the end of the input and also for a tag it cannot read; both end the
        // walk.
        if (tag == 0) {
            break;
        }
        if (tag == WireFormatLite::MakeTag(kivo::proto::BufferedMessages::kMessageFieldNumber,
                                           WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
            std::string datagram;
            if (!WireFormatLite::ReadBytes(&in, &datagram)) {
                break;
            }
            datagrams.push_back(std::move(datagram));
        } else if (!WireFormatLite::SkipField(&in, tag)) {
            break;
        }
    }
    return datagrams;
}

// Returns the folder to buffer in, or an empty path, which turns disk buffering off. A folder that
// already exists is used only if it passes is_private_folder; otherwise a fresh one is made beside
// it.
std::filesystem::path prepare_private_folder(const std::filesystem::path& base,
                                             const std::string& name,
                                             const OnDiskBufferSettings& settings) {
    const std::filesystem::path folder = base / name;
    if (::mkdir(folder.c_str(), 0700) == 0) {
        // The umask may have taken bits away, never added them; make it exact.
        if (::chmod(folder.c_str(), 0700) == 0) {
            return folder;
        }
    } else if (errno != EEXIST) {
        fmt::print("[e]OnDiskMessageBuffer: Unable to make the buffer folder {}: {}\n",
                   folder.string(), error_text(errno));
        return {};
    }
    if (is_private_folder(folder, settings)) {
        return folder;
    }
    return make_fresh_folder(folder);
}

// Compares numbers, not text, so "tarsk_100_9.bin" comes before "tarsk_100_10.bin". The path
// settles ties between folders that hold the same name.
bool OnDiskMessageBuffer::BufferFile::operator<(const BufferFile& other) const {
    return std::tie(seconds, sequence, path) < std::tie(other.seconds, other.sequence, other.path);
}

// The size limit is widened to 64 bits before the shift to bytes, since 4096 MiB is already 2^32.
// The folders are settled before the worker thread starts.
OnDiskMessageBuffer::OnDiskMessageBuffer(OnDiskBufferSettings settings)
    : m_settings(std::move(settings)),
      m_max_queue_bytes(std::uint64_t{m_settings.max_size_mb} << 20),
      m_directory(prepare_private_folder(m_settings.base_directory, kFolderName, m_settings)),
      m_adopted(m_directory.empty()
                    ? std::vector<std::filesystem::path>{}
                    : adopt_earlier_folders(m_settings.base_directory, m_directory, m_settings)),
      m_work(boost::asio::make_work_guard(m_io)),
      m_save_timer(m_io) {
    // Armed before the thread exists, so no other thread can be using the timer yet.
    schedule_save_to_disk();
    m_worker = std::jthread([this] {
        util::util_thread_set_name("tarsk-buffer");
        m_io.run();
    });
}

OnDiskMessageBuffer::~OnDiskMessageBuffer() {
    terminate();
}

// Only the first call acts, so the destructor may follow an explicit call. From then on
// add_message_to_buffer just counts what it is given.
void OnDiskMessageBuffer::terminate() {
    if (m_stopped.exchange(true)) {
        return;
    }
    boost::asio::post(m_io, [this] { m_save_timer.cancel(); });
    m_work.reset();
    m_io.stop();
}

// Callable from other threads: the datagram is moved into a posted task, so the queue itself is
// touched only on the loop thread and needs no lock.
void OnDiskMessageBuffer::add_message_to_buffer(std::string datagram) {
    // A stopped loop never runs what is posted to it: it would only pile up.
    if (m_stopped.load()) {
        ++m_dropped;
        return;
    }
    boost::asio::post(m_io, [this, datagram = std::move(datagram)]() mutable {
        on_add_message_to_buffer(std::move(datagram));
    });
}

// A full queue refuses the newcomer and keeps the older datagrams. One that fills the queue to the
// exact byte is still accepted.
void OnDiskMessageBuffer::on_add_message_to_buffer(std::string datagram) {
    // A save never takes more than the budget, so a longer queue could only be dropped later.
    if (m_queue_bytes + datagram.size() > m_max_queue_bytes) {
        drop(1, "the memory queue is full");
        return;
    }
    m_queue_bytes += datagram.size();
    m_queue.push_back(std::move(datagram));
}

// The timer fires once per arming and is armed again only after a save has finished, so saves
// never overlap and the interval counts from the end of the last one.
void OnDiskMessageBuffer::schedule_save_to_disk() {
    // An interval of 0 would list the folder in a tight loop.
    m_save_timer.expires_after(std::max<std::chrono::steady_clock::duration>(
        m_settings.save_interval, std::chrono::milliseconds(1)));
    m_save_timer.async_wait(
        [this](const boost::system::error_code& error) { on_save_to_disk_timer_expired(error); });
}

// After a cancelled wait the queue is still saved, but no new wait is armed, which ends the chain.
void OnDiskMessageBuffer::on_save_to_disk_timer_expired(const boost::system::error_code& error) {
    save_queue_to_disk();
    if (error != boost::asio::error::operation_aborted) {
        schedule_save_to_disk();
    }
}

// Prints at most one line per interval and carries the unprinted count forward. With 3 drops at 0
// s, 5 at 20 s and 2 at 61 s, the lines say 3 and then 7, the second giving only the latest
// reason.
void OnDiskMessageBuffer::drop(std::uint64_t count, const char* why) {
    m_dropped += count;
    m_unreported_drops += count;
    const auto now = m_settings.clock->steady_now();
    if (m_last_drop_report == std::chrono::steady_clock::time_point{} ||
        now - m_last_drop_report >= kDropReportInterval) {
        fmt::print("[w]OnDiskMessageBuffer: Dropped {} datagram[s]: {}\n", m_unreported_drops, why);
        m_unreported_drops = 0;
        m_last_drop_report = now;
    }
}

void OnDiskMessageBuffer::save_queue_to_disk() {
    if (m_queue.empty()) {
        return;
    }
    auto drop_queue = [this](const char* why) {
        // The count has to be taken before the queue is cleared.
        drop(m_queue.size(), why);
        m_queue.clear();
        m_queue_bytes = 0;
    };
    if (m_directory.empty()) {
        drop_queue("no safe buffer folder");
        return;
    }
    // Held from measuring the folder to the end of the write, so a replay cannot remove files in
    // between or take one that is half written.
    const std::lock_guard lock(m_files_mutex);
    std::error_code listing;
    // Opened only for its error code: get_buffer_files ignores listing errors, so an unreadable
    // folder would otherwise count as empty and leave the whole budget free.
    std::filesystem::directory_iterator probe(m_directory, listing);
    const auto space =
        m_settings.space ? m_settings.space(m_directory) : filesystem_space(m_directory);
    if (listing || !space) {
        drop_queue("the buffer folder cannot be read");
        return;
    }
    // Files in adopted folders count too, so leftovers of earlier runs shrink the room for new
    // ones.
    const std::uint64_t on_disk = get_ondisk_size_bytes(get_buffer_files());
    // A file system of no size (a tmpfs without a limit) reports nothing available.
    const bool short_of_space =
        space->capacity != 0 && (space->available >> 20) <= m_settings.min_available_space_mb;
    if (short_of_space || (on_disk >> 20) >= m_settings.max_size_mb) {
        drop_queue("no room on disk");
        return;
    }
    kivo::proto::BufferedMessages messages;
    std::uint64_t encoded = 0;
    std::uint64_t taken_bytes = 0;
    while (!m_queue.empty()) {
        // The shift rounds down to whole MiB, so the datagram that crosses the limit is still
        // taken. With a limit of 1 and 1048000 bytes on disk, a 1000-byte datagram fits and brings
        // the total to 1049003; the next one waits in the queue for a later save.
        if ((on_disk + encoded) >> 20 >= m_settings.max_size_mb) {
            break;
        }
        std::string& front = m_queue.front();
        // Read before the move below, which leaves the string's content unspecified.
        const auto size = front.size();
        // One tag byte, the length prefix and the payload: 1000 bytes of data take 1 + 2 + 1000 =
        // 1003 in the file.
        encoded += 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size;
        taken_bytes += size;
        messages.add_message(std::move(front));
        m_queue.pop_front();
    }
    m_queue_bytes -= taken_bytes;
    if (messages.message_size() > 0 && !write_to_disk(messages.SerializeAsString())) {
        // These datagrams have already left the queue, so a failed write loses them; they are not
        // tried again.
        drop(static_cast<std::uint64_t>(messages.message_size()), "the buffer file write failed");
    }
}

// True only if the whole body was written and the file closed without error. A failure after the
// file was created removes it again.
bool OnDiskMessageBuffer::write_to_disk(const std::string& body) {
    const std::int64_t seconds = m_settings.now_seconds
                                     ? m_settings.now_seconds()
                                     : std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count();
    // A sequence number keeps two saves of one second (or of a clock set back) apart; O_EXCL
    // and O_NOFOLLOW never write through anything already there.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // The sequence number advances on every attempt, so a taken name leads straight to a new
        // one.
        const std::filesystem::path path =
            m_directory / fmt::format("tarsk_{}_{}.bin", seconds, m_next_sequence++);
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) {
            continue;
        }
        if (fd < 0) {
            return false;
        }
        std::size_t written = 0;
        while (written < body.size()) {
            const ssize_t n = ::write(fd, body.data() + written, body.size() - written);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            // write may accept only part of the data; the next round goes on from there.
            written += static_cast<std::size_t>(n);
        }
        // Some file systems report a failed write only at close, so its result counts as well.
        const bool closed = ::close(fd) == 0;
        if (written != body.size() || !closed) {
            // A cut file would be replayed as damaged; the datagrams are counted as lost.
            ::unlink(path.c_str());
            return false;
        }
        return true;
    }
    return false;
}

// Lists the current and the adopted folders as one sequence, sorted oldest first whichever folder
// a file lies in. A folder that is gone or unreadable adds nothing.
std::vector<OnDiskMessageBuffer::BufferFile> OnDiskMessageBuffer::get_buffer_files() const {
    std::vector<BufferFile> files;
    if (m_directory.empty()) {
        return files;
    }
    auto list = [&files](const std::filesystem::path& folder) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            // is_regular_file follows links, so a link to a plain file would pass it; that is why
            // the link test stands beside it.
            std::error_code status_error;
            // A link or anything else that is not a plain file is never read, counted or removed.
            if (!entry.is_regular_file(status_error) || entry.is_symlink(status_error)) {
                continue;
            }
            if (const auto key = parse_name(entry.path().filename().string())) {
                files.push_back(BufferFile{key->first, key->second, entry.path()});
            }
        }
    };
    list(m_directory);
    for (const auto& folder : m_adopted) {
        list(folder);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A file whose size cannot be read counts as 0 bytes.
std::uint64_t OnDiskMessageBuffer::get_ondisk_size_bytes(
    const std::vector<BufferFile>& files) const {
    std::uint64_t total = 0;
    for (const auto& file : files) {
        std::error_code error;
        const auto size = std::filesystem::file_size(file.path, error);
        if (!error) {
            total += size;
        }
    }
    return total;
}

// Returns the datagrams of the oldest file that yields any, or an empty list when none does.
// Unreadable and empty files are used up on the way. The file is removed before the return, so
// from then on the caller holds the only copy.
std::vector<std::string> OnDiskMessageBuffer::pop_oldest_buffered_messages() const {
    const std::lock_guard lock(m_files_mutex);
    for (const auto& file : get_buffer_files()) {
        if (m_spent.contains(file.path)) {
            continue;
        }
        std::vector<std::string> datagrams;
        if (const auto body = read_regular_file(file.path)) {
            datagrams = parse_buffered_messages(*body);
            if (datagrams.empty()) {
                fmt::print(
                    "[e]OnDiskMessageBuffer::read_messages(): No datagram in buffer file {}!\n",
                    file.path.string());
            }
        } else {
            fmt::print("[e]OnDiskMessageBuffer::read_messages(): Unable to open buffer file {}!\n",
                       file.path.string());
        }
        // A file is taken once: removed, or else remembered, so it neither blocks the later
        // files nor goes out twice.
        std::error_code error;
        // remove gives false without an error when the file was already gone; that path is
        // remembered too.
        if (!std::filesystem::remove(file.path, error) || error) {
            m_spent.insert(file.path);
        } else if (file.path.parent_path() != m_directory) {
            // An earlier run's folder goes once its last file has; it fails while any is left.
            ::rmdir(file.path.parent_path().c_str());
        }
        if (!datagrams.empty()) {
            return datagrams;
        }
    }
    return {};
}

}  // namespace kivo::tarsk
