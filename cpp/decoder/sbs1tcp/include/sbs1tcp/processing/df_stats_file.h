// Per-downlink-format frame counts and the shared file the main loop publishes them in.

#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kivo::decoder {

inline constexpr std::size_t kDownlinkFormats = 32;
inline constexpr std::size_t kDfStatsFileSize = kDownlinkFormats * sizeof(std::uint32_t);

// Mode-S frames counted per downlink format (index 0 to 31); the processing thread increments,
// the main loop takes them once a minute.
using DfCounters = std::array<std::atomic<std::uint32_t>, kDownlinkFormats>;
using DfCounts = std::array<std::uint32_t, kDownlinkFormats>;

// Reads and clears every counter as one exchange, so an increment made meanwhile is counted in
// this window or the next, never lost and never twice.
DfCounts take_df_counts(DfCounters& counters);

// The counts as lowercase hexadecimal without leading zeros, joined by ",".
std::string df_counts_text(const DfCounts& counts);

// The file's bytes: the counts in index order, each unsigned 32-bit little-endian.
std::array<std::uint8_t, kDfStatsFileSize> df_counts_bytes(const DfCounts& counts);

// The downlink-format counters file, rewritten in place. It lives in a shared directory, so it
// is opened without following a symbolic link and kept only when it is a regular file.
class DfStatsFile {
public:
    DfStatsFile() = default;
    ~DfStatsFile();
    DfStatsFile(const DfStatsFile&) = delete;
    DfStatsFile& operator=(const DfStatsFile&) = delete;

    // Opens (creating it when missing) and empties the file; false, and closed, when the path
    // cannot be opened, is a symbolic link or is not a regular file.
    bool open(const std::string& path);
    bool is_open() const { return m_fd >= 0; }
    // The 128 bytes at offset 0; false when closed or the write failed.
    bool write(const DfCounts& counts);
    void close();

private:
    int m_fd = -1;
};

}  // namespace kivo::decoder
