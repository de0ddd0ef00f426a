// Writes a raw recording file chunk by chunk, stopping short of the on-disk buffer's room.

#include "reader/recording_file.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kivo::decoder {

namespace {

// A recording chunk with its header, so the gathering buffer never grows while recording.
constexpr std::size_t kChunkReserve = 80 * 1024;

// The disk's own `space` function, when set, replaces the statvfs call altogether. An empty result
// means the space could not be read, which room_for turns into a refusal rather than a guess.
std::optional<std::filesystem::space_info> space_of(const RecordingDisk& disk,
                                                    const std::string& folder) {
    if (disk.space) {
        return disk.space(folder);
    }
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) {
        return std::nullopt;
    }
    // statvfs counts blocks in units of f_frsize, so each count is multiplied by it: 1000 blocks
    // of 4096 bytes are 4,096,000 bytes. The operands are std::uintmax_t before the product is
    // taken, which keeps it from wrapping in a narrower type.
    const std::uintmax_t fragment = info.f_frsize;
    return std::filesystem::space_info{std::uintmax_t{info.f_blocks} * fragment,
                                       std::uintmax_t{info.f_bfree} * fragment,
                                       std::uintmax_t{info.f_bavail} * fragment};
}

}  // namespace

// The bytes to keep must still be there after the write: with 100 to keep and 20 to write, 119
// available is refused and 120 passes.
Room room_for(const RecordingDisk& disk, const std::string& folder, std::uint64_t keep_available,
              std::uint64_t bytes) {
    const auto space = space_of(disk, folder);
    if (!space) {
        return {fmt::format("the available space in {} cannot be read", folder)};
    }
    // This comes before the comparison below, which would otherwise refuse a file system that
    // reports zero for everything.
    if (space->capacity == 0) {
        return {std::nullopt, false};
    }
    // The on-disk buffer shares the folder's file system and needs its room to keep the feed.
    if (space->available < keep_available + bytes) {
        // The shift by 20 turns bytes into whole units of 1,048,576, rounded down, so 104,857,600
        // is shown as 100.
        return {fmt::format(
            "less than {} MB would be left available in {}, the room of the on-disk buffer",
            keep_available >> 20, folder)};
    }
    return {};
}

std::unique_ptr<RecordingFile> RecordingFile::create(std::string path, std::string folder,
                                                     const RecordingDisk& disk,
                                                     std::uint64_t keep_available) {
    // O_EXCL lets an existing name fail instead of being overwritten, and errno is left as open
    // set it for the caller to read.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return nullptr;
    }
    return std::unique_ptr<RecordingFile>(
        new RecordingFile(fd, std::move(path), std::move(folder), disk, keep_available));
}

// The disk is held by reference, so it must outlive this object.
RecordingFile::RecordingFile(int fd, std::string path, std::string folder,
                             const RecordingDisk& disk, std::uint64_t keep_available)
    : m_fd(fd),
      m_path(std::move(path)),
      m_folder(std::move(folder)),
      m_disk(disk),
      m_keep_available(keep_available) {
    m_pending.reserve(kChunkReserve);
}

RecordingFile::~RecordingFile() {
    ::close(m_fd);
}

// Nothing reaches the disk here; sync writes what is gathered. After a failure the count of 0
// tells the stream that its bytes were not taken.
std::streamsize RecordingFile::xsputn(const char* data, std::streamsize count) {
    if (!m_failure.empty()) {
        return 0;
    }
    m_pending.insert(m_pending.end(), data, data + count);
    return count;
}

// No put area is ever set up, so characters put one at a time arrive here. not_eof makes the
// result a success even when c is the end-of-file value.
RecordingFile::int_type RecordingFile::overflow(int_type c) {
    if (!m_failure.empty()) {
        return traits_type::eof();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        m_pending.push_back(traits_type::to_char_type(c));
    }
    return traits_type::not_eof(c);
}

int RecordingFile::sync() {
    if (m_pending.empty()) {
        return m_failure.empty() ? 0 : -1;
    }
    // A kept failure skips write_all, and the pending bytes are dropped either way, so a refused
    // chunk is never tried again at a later flush.
    const bool written = m_failure.empty() && write_all();
    m_pending.clear();
    return written ? 0 : -1;
}

bool RecordingFile::write_all() {
    // Room is judged once for the whole pending chunk, before its first byte, so a refusal leaves
    // no partial chunk behind.
    if (auto room = room_for(m_disk, m_folder, m_keep_available, m_pending.size()); room.lacking) {
        m_failure = std::move(*room.lacking);
        return false;
    }
    std::size_t done = 0;
    while (done < m_pending.size()) {
        const ssize_t n = m_disk.write
                              ? m_disk.write(m_fd, m_pending.data() + done, m_pending.size() - done)
                              : ::write(m_fd, m_pending.data() + done, m_pending.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 counts as a failure too, since the loop would otherwise make no progress;
        // errno is read only for a negative result.
        if (n <= 0) {
            m_failure = fmt::format("writing {} failed: {}", m_path,
                                    n < 0 ? std::strerror(errno) : "nothing was written");
            return false;
        }
        // Both counters advance per write, so after 60 of 100 bytes and then an error, size()
        // still includes the 60.
        done += static_cast<std::size_t>(n);
        m_size += static_cast<std::uint64_t>(n);
    }
    return true;
}

}  // namespace kivo::decoder
