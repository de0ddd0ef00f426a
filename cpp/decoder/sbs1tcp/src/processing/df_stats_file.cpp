// Takes the downlink-format counts and rewrites their file in place.

#include <sbs1tcp/processing/df_stats_file.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <libdecode/file_io.h>

namespace kivo::decoder {

DfCounts take_df_counts(DfCounters& counters) {
    DfCounts counts{};
    for (std::size_t df = 0; df < kDownlinkFormats; ++df) {
        counts[df] = counters[df].exchange(0, std::memory_order_relaxed);
    }
    return counts;
}

std::string df_counts_text(const DfCounts& counts) {
    std::string text;
    text.reserve(kDownlinkFormats * 4);
    for (std::size_t df = 0; df < kDownlinkFormats; ++df) {
        if (df != 0) {
            text += ',';
        }
        fmt::format_to(std::back_inserter(text), "{:x}", counts[df]);
    }
    return text;
}

std::array<std::uint8_t, kDfStatsFileSize> df_counts_bytes(const DfCounts& counts) {
    std::array<std::uint8_t, kDfStatsFileSize> bytes{};
    for (std::size_t df = 0; df < kDownlinkFormats; ++df) {
        for (std::size_t b = 0; b < sizeof(std::uint32_t); ++b) {
            bytes[df * sizeof(std::uint32_t) + b] =
                static_cast<std::uint8_t>(counts[df] >> (8 * b));
        }
    }
    return bytes;
}

DfStatsFile::~DfStatsFile() {
    close();
}

bool DfStatsFile::open(const std::string& path) {
    close();
    // No O_TRUNC here: a file is emptied only once it is known to be a regular file. O_NONBLOCK
    // keeps a FIFO planted under the name from blocking start-up; files ignore it.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

bool DfStatsFile::write(const DfCounts& counts) {
    if (m_fd < 0 || ::lseek(m_fd, 0, SEEK_SET) != 0) {
        return false;
    }
    const auto bytes = df_counts_bytes(counts);
    return file_io::write_all(m_fd, bytes.data(), bytes.size());
}

void DfStatsFile::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

}  // namespace kivo::decoder
