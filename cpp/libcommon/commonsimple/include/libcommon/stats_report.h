#pragma once

// The report over a file of coverage statistics records.

#include <cstdint>
#include <cstdio>
#include <functional>

// The off-line report over a file of coverage records (the upload records stored one after
// another): per record, per aircraft, per address, availability over the day, activity per
// quarter hour, and range and direction around a reference position. Comma-separated lines or
// one JSON object.
namespace stats {

namespace report {
inline constexpr unsigned kRecordLines = 0x001;
inline constexpr unsigned kAircraft = 0x002;
inline constexpr unsigned kPositions = 0x004;
inline constexpr unsigned kFilePosition = 0x008;
inline constexpr unsigned kAddressTotals = 0x020;
inline constexpr unsigned kAvailability = 0x040;
inline constexpr unsigned kQuarterHours = 0x080;
inline constexpr unsigned kDirections = 0x100;
inline constexpr unsigned kHistogram = 0x200;
inline constexpr unsigned kPolar = 0x400;
inline constexpr unsigned kCallback = 0x800;
}  // namespace report

// Called for each present position (altitude in feet); its result is ignored.
using PositionCallback =
    std::function<int(unsigned address, float latitude, float longitude, unsigned altitude_ft)>;

struct ReportRequest {
    unsigned offset = 0;
    unsigned flags = 0;
    float reference_latitude = 0;
    float reference_longitude = 0;
    bool json = false;
    PositionCallback callback;
    unsigned address_filter = 0;  // 0: every aircraft
};

struct ReportStreams {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    std::int64_t now = -1;  // seconds since the epoch for the availability; -1: the system clock
};

// Returns the bytes consumed from `offset` on (to the end of the last whole record), or -1 on
// an error (open, offset, a bad record header, a short read).
std::int64_t read_stats(const char* path, unsigned offset, unsigned flags, float reference_latitude,
                        float reference_longitude, bool json, const PositionCallback& callback,
                        unsigned address_filter);

// The same over an open, seekable file; `name` is for the messages.
std::int64_t read_stats(std::FILE* file, const char* name, const ReportRequest& request,
                        const ReportStreams& streams);

}  // namespace stats
