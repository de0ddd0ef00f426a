// One raw recording file: written a chunk at a time, and only while the disk keeps its room.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

#include <sbs1tcp/reader/recording_disk.h>

namespace kivo::decoder {

// What the folder's file system allows of `bytes` more.
struct Room {
    // Why they would leave less than the bytes to keep available (or the space cannot be read);
    // nothing when they fit.
    std::optional<std::string> lacking;
    // False on a file system that reports no size (a tmpfs without a limit): its available
    // bytes say nothing, so they refuse nothing.
    bool judged = true;
};
Room room_for(const RecordingDisk& disk, const std::string& folder, std::uint64_t keep_available,
              std::uint64_t bytes);

// The stream buffer of one new recording file. It gathers what the stream is given and writes
// it at the stream's flush (the writer flushes after each chunk), but only when the file system
// keeps `keep_available` bytes available afterwards (or has no size to judge it by). The first
// refusal or failed write is kept as the reason and nothing is written after it; the stream then
// sees a failure.
class RecordingFile final : public std::streambuf {
public:
    // Creates `path` as a new file, never through a link; nullptr with errno set when it
    // cannot (EEXIST: the name is taken).
    static std::unique_ptr<RecordingFile> create(std::string path, std::string folder,
                                                 const RecordingDisk& disk,
                                                 std::uint64_t keep_available);
    ~RecordingFile() override;
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    // Bytes on disk so far.
    std::uint64_t size() const { return m_size; }
    // Why writing stopped; empty while it works.
    const std::string& failure() const { return m_failure; }

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int_type overflow(int_type c) override;
    int sync() override;

private:
    RecordingFile(int fd, std::string path, std::string folder, const RecordingDisk& disk,
                  std::uint64_t keep_available);
    bool write_all();

    int m_fd;
    std::string m_path;
    std::string m_folder;
    const RecordingDisk& m_disk;
    std::uint64_t m_keep_available;
    std::uint64_t m_size = 0;
    std::vector<char> m_pending;
    std::string m_failure;
};

}  // namespace kivo::decoder
