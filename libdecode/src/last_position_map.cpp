// Loads, ages and saves each aircraft's last position, so it outlives a restart.

#include "libdecode/last_position_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libdecode/file_io.h"
#include "libdecode/mode_s.h"

namespace kivo::libdecode {

namespace last_position_file {

namespace {

// Keeps a map from aircraft address to last known position and stores it in a file of fixed-size
// little-endian records. loadLastPositionMap reads the file and lets parse fill the map,
// updateLastPos enters a new position and starts a save once the interval has passed, and
// saveLastPositionMap hands the output of serialise to file_io::replace_file.
// enableLastPositionMap has to run first, since loading, saving and hadPosition return false
// without it. Entry ages use the program clock and the save interval uses the steady clock;
// setLastPositionClocks can replace both.
std::uint32_t get_u32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

std::uint64_t get_u64(const std::uint8_t* p) {
    return std::uint64_t{get_u32(p)} | std::uint64_t{get_u32(p + 4)} << 32;
}

// Emits the low byte first, so 0x01020304 becomes 04 03 02 01 whatever the host's byte order;
// get_u32 is the inverse.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v));
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
}

// Signed, 64-bit: a clock near 1970 or past 2038 must not wrap the comparison.
std::int64_t age_limit(sProgramTime now) {
    return now.seconds - kMaxAgeSeconds;
}

}  // namespace

// Merges records into the map without clearing it, so a later record for the same address replaces
// an earlier one. The return value counts records read, including those skipped for age. A partial
// record at the end is ignored.
std::size_t parse(std::span<const std::uint8_t> bytes, sProgramTime now, LastPositionMap& map) {
    const std::int64_t limit = age_limit(now);
    std::size_t records = 0;
    for (std::size_t offset = 0; offset + kRecordSize <= bytes.size() && records < kMaxRecords;
         offset += kRecordSize, ++records) {
        const std::uint8_t* p = bytes.data() + offset;
        const std::uint32_t address = get_u32(p);
        // Records carry no marker to find the next good one by, so a bad address ends the parse.
        // Entries read before it stay in the map.
        if (address >= kAddressLimit) {
            break;
        }
        const last_ac_pos_t entry{
            std::bit_cast<double>(get_u64(p + 4)),
            std::bit_cast<double>(get_u64(p + 12)),
            static_cast<std::int32_t>(get_u32(p + 20)),
            get_u32(p + 24),
        };
        // No position the decoder wrote is NaN or infinite: the file is damaged from here on.
        if (!std::isfinite(entry.lat) || !std::isfinite(entry.lon)) {
            break;
        }
        // Without a valid clock no age can be judged, so the entry is kept. An entry exactly at
        // the limit is dropped here but kept by serialise.
        if (now.valid && entry.time <= limit) {
            continue;
        }
        map[address] = entry;
    }
    return records;
}

// Also prunes: entries past the age limit are erased from the caller's map, not just left out of
// the output.
std::vector<std::uint8_t> serialise(LastPositionMap& map, sProgramTime now) {
    const std::int64_t limit = age_limit(now);
    std::vector<std::uint8_t> out;
    out.reserve(map.size() * kRecordSize);
    for (auto it = map.begin(); it != map.end();) {
        const auto& [address, entry] = *it;
        if (now.valid && entry.time < limit) {
            it = map.erase(it);
            continue;
        }
        // Such an entry stays in the map but is not written, because parse would stop at it and
        // lose the records behind it.
        if (address < kAddressLimit) {
            put_u32(out, address);
            put_u64(out, std::bit_cast<std::uint64_t>(entry.lat));
            put_u64(out, std::bit_cast<std::uint64_t>(entry.lon));
            put_u32(out, static_cast<std::uint32_t>(entry.altitude));
            put_u32(out, entry.time);
        }
        ++it;
    }
    return out;
}

}  // namespace last_position_file

namespace {

constexpr std::int64_t kSaveIntervalNs = 120'000'000'000;

// Reads at most `limit` bytes; false on a read error.
bool read_bounded(int fd, std::size_t limit, std::vector<std::uint8_t>& out) {
    constexpr std::size_t kChunk = 64 * 1024;
    while (out.size() < limit) {
        const std::size_t start = out.size();
        // The buffer grows before the read and is cut back to what arrived, so its size always
        // marks the next write position.
        out.resize(std::min(limit, start + kChunk));
        const ssize_t n = ::read(fd, out.data() + start, out.size() - start);
        // An interrupted read delivered nothing: undo the growth, or the retry would start after a
        // gap of zero bytes.
        if (n < 0 && errno == EINTR) {
            out.resize(start);
            continue;
        }
        if (n <= 0) {
            out.resize(start);
            return n == 0;
        }
        out.resize(start + static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

sProgramTime cModeS::program_time() const {
    if (lpmap_clocks.program) {
        return lpmap_clocks.program();
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return {std::chrono::duration_cast<std::chrono::seconds>(now).count(), true};
}

// A steady clock keeps the save interval unaffected when the wall clock is set forwards or
// backwards.
std::int64_t cModeS::steady_ns() const {
    if (lpmap_clocks.steady_ns) {
        return lpmap_clocks.steady_ns();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void cModeS::setLastPositionClocks(LastPositionClocks clocks) {
    lpmap_clocks = std::move(clocks);
}

// The first save is due a full interval after this call, which leaves time to load the old file
// before it is replaced.
void cModeS::enableLastPositionMap(const std::string& path) {
    lpmap_path = path;
    lpmap_enabled = true;
    next_lpmap_save = steady_ns() + kSaveIntervalNs;
}

// Returns true once the file has been read, even if parse stopped early, because the record count
// is not used.
bool cModeS::loadLastPositionMap() {
    if (!lpmap_enabled || lpmap_path.empty()) {
        return false;
    }
    // The default path lies in /tmp: never follow a link planted there, and never block on a
    // FIFO planted there.
    file_io::UniqueFd fd(
        ::open(lpmap_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0) {
        if (errno == ELOOP) {
            std::fprintf(stderr, "[e]Last-position file %s is a symbolic link, not loaded\n",
                         lpmap_path.c_str());
        }
        return false;
    }
    // Checks the open descriptor rather than the path, so the file examined is the one read below
    // even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        std::fprintf(stderr, "[e]Last-position file %s is not a regular file, not loaded\n",
                     lpmap_path.c_str());
        return false;
    }
    std::vector<std::uint8_t> bytes;
    // parse takes no more than kMaxRecords, so reading further would only cost memory on an
    // oversized file.
    constexpr std::size_t kMaxBytes =
        last_position_file::kMaxRecords * last_position_file::kRecordSize;
    if (!read_bounded(fd.get(), kMaxBytes, bytes)) {
        return false;
    }
    last_position_file::parse(bytes, program_time(), lpmap);
    return true;
}

bool cModeS::saveLastPositionMap() {
    if (!lpmap_enabled || lpmap_path.empty()) {
        return false;
    }
    // The next deadline is set before writing, so a failed save is tried again after 120 s and not
    // on the next position update.
    next_lpmap_save = steady_ns() + kSaveIntervalNs;
    const std::vector<std::uint8_t> bytes = last_position_file::serialise(lpmap, program_time());

    // The file lies in /tmp and only speeds up the first positions after a restart: no sync.
    return file_io::replace_file(lpmap_path, bytes.data(), bytes.size(), {});
}

void cModeS::updateLastPos(sAircraft& aircraft) {
    // Flagged DF18 addresses are not aircraft addresses, and the file cannot hold them.
    if (aircraft.address < last_position_file::kAddressLimit) {
        // Latitude and longitude pass through float, so the stored doubles hold single precision.
        // The time is cut to 32 bits to fit its field in the record.
        lpmap[aircraft.address] = {
            static_cast<double>(static_cast<float>(aircraft.lat)),
            static_cast<double>(static_cast<float>(aircraft.lon)),
            aircraft.altitude,
            static_cast<std::uint32_t>(program_time().seconds),
        };
    }
    if (lpmap_enabled && !lpmap_path.empty() && steady_ns() >= next_lpmap_save) {
        saveLastPositionMap();
    }
}

// The aircraft is left untouched when the answer is false. The age of the entry is not checked
// here.
bool cModeS::hadPosition(sAircraft& aircraft) const {
    if (!lpmap_enabled || !lpmap.contains(aircraft.address)) {
        return false;
    }
    aircraft.had_position = 1;
    return true;
}

// Looks in the map whether or not saving is enabled, and returns a copy that stays valid when the
// entry is later erased.
std::optional<last_ac_pos_t> cModeS::findLastPos(const sAircraft& aircraft) const {
    const auto it = lpmap.find(aircraft.address);
    if (it == lpmap.end()) {
        return std::nullopt;
    }
    return it->second;
}

}  // namespace kivo::libdecode
