// Keeps where each aircraft was last seen, across restarts, to vouch for its next surface fix.

#pragma once

// The last-position map: where each aircraft was last seen, kept across restarts.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

namespace kivo::libdecode {

// The last published position of one aircraft.
struct last_ac_pos_t {
    double lat = 0;             // degrees, rounded to single precision
    double lon = 0;             // degrees, rounded to single precision
    std::int32_t altitude = 0;  // feet
    std::uint32_t time = 0;     // seconds since the Unix epoch, on the program's clock

    friend bool operator==(const last_ac_pos_t&, const last_ac_pos_t&) = default;
};

using LastPositionMap = std::unordered_map<std::uint32_t, last_ac_pos_t>;

// The program's clock as the last-position map sees it: seconds since the epoch and whether
// the clock has been synchronised yet. Until it has, ages mean nothing and nothing is pruned.
struct sProgramTime {
    std::int64_t seconds = 0;
    bool valid = false;
};

// The clocks the decoder runs on. `program` stamps and ages the last-position map's entries;
// `steady_ns` (steady-clock nanoseconds) schedules the map's saves and stamps the time a record
// went on the ground (`on_ground_since`). Either left empty falls back to the system clock
// (taken as valid) or std::chrono::steady_clock.
struct LastPositionClocks {
    std::function<sProgramTime()> program;
    std::function<std::int64_t()> steady_ns;
};

// The last-position file: 28-byte little-endian records (address u32, latitude f64,
// longitude f64, altitude i32, time 32 bits read unsigned so it holds past 2038), no header.
namespace last_position_file {
inline constexpr std::size_t kRecordSize = 28;
// Entries older than this are dropped when the clock is valid.
inline constexpr std::int64_t kMaxAgeSeconds = 30 * 24 * 3600;
// A loaded file yields at most this many records (about 5.6 MB of file): far more than one
// receiver sees in 30 days, small enough that a planted file cannot exhaust a small board.
inline constexpr std::size_t kMaxRecords = 200'000;
// Aircraft addresses are 24-bit; a record with any higher bit set ends the file.
inline constexpr std::uint32_t kAddressLimit = 1u << 24;

// Adds the records of `bytes` to `map` (a later record replaces an earlier one for the same
// address). Stops at a short record, at an address of 2^24 or more, at a latitude or longitude
// that is not finite, or after kMaxRecords records. With a valid clock, records not younger than
// kMaxAgeSeconds are skipped. Returns the number of records read.
std::size_t parse(std::span<const std::uint8_t> bytes, sProgramTime now, LastPositionMap& map);

// The file contents for `map`, in its iteration order. With a valid clock, entries older than
// kMaxAgeSeconds are removed from the map and not written; addresses of 2^24 or more are
// never written.
std::vector<std::uint8_t> serialise(LastPositionMap& map, sProgramTime now);
}  // namespace last_position_file

}  // namespace kivo::libdecode
