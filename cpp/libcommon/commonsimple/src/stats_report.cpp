// Reads a file of coverage statistics records and reports over it, never reading past its end.

#include "libcommon/stats_report.h"

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <map>
#include <numbers>
#include <optional>
#include <vector>

#include "libcommon/stats_records.h"
#include "libcommon/util_flightdata.h"

namespace stats {

namespace {

// Also the size of the distance arrays, so a distance must be below it before it is used as an
// index.
constexpr unsigned kMaxRangeNm = 350;
constexpr unsigned kDirections = 8;
constexpr unsigned kBands = 4;
constexpr unsigned kBearings = 360;
constexpr unsigned kPolarBinNm = 5;
// 350 / 5 = 70 bins for each degree of bearing.
constexpr unsigned kPolarBins = kMaxRangeNm / kPolarBinNm;
constexpr unsigned kQuarterHours = 96;
constexpr unsigned kMinutesPerDay = 1440;
// Clockwise from north, in the order of the direction index that RangeSummary::add() computes.
constexpr const char* kDirectionNames[kDirections] = {"N", "NE", "E", "SE", "S", "SW", "W", "NW"};

// With none of these set, no output depends on single positions, and read_records() skips over
// them instead of reading them.
constexpr unsigned kPositionFlags = report::kPositions | report::kDirections | report::kHistogram |
                                    report::kPolar | report::kCallback;

// Each byte is widened before its shift; as a plain int, a high byte shifted by 24 could run into
// the sign bit.
std::uint32_t u32_le(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

std::uint16_t u16_le(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Reads of a file whose length is known, each checked against what is left.
class BoundedReader {
public:
    // The file must already stand at `position`, and `position` must not exceed `length`, or the
    // unsigned differences below would wrap. read_stats() checks both first.
    BoundedReader(std::FILE* file, std::uint64_t position, std::uint64_t length)
        : m_file(file), m_position(position), m_length(length) {}

    bool read(std::uint8_t* dst, std::size_t size) {
        // Compares with what is left instead of adding to the position, so a huge size cannot
        // overflow the test.
        if (m_length - m_position < size || std::fread(dst, 1, size, m_file) != size) {
            return false;
        }
        m_position += size;
        return true;
    }
    // The length test is essential here: seeking past the end of a file succeeds, so fseeko alone
    // would not notice a truncated record.
    bool skip(std::uint64_t size) {
        if (m_length - m_position < size ||
            ::fseeko(m_file, static_cast<off_t>(m_position + size), SEEK_SET) != 0) {
            return false;
        }
        m_position += size;
        return true;
    }
    std::uint64_t position() const { return m_position; }
    std::uint64_t left() const { return m_length - m_position; }

private:
    std::FILE* m_file;
    std::uint64_t m_position;
    std::uint64_t m_length;
};

// Windows of minutes of the day in which records arrived.
class Availability {
public:
    struct Window {
        int start;
        int end;
    };

    // Extends the open window, or closes it and opens another when the gap is too long. Times are
    // minutes of the UTC day, and the gap is measured to the start of the record's ten-minute
    // block.
    void add(std::uint64_t time) {
        const int m = static_cast<int>((time / 60) % kMinutesPerDay);
        const int m10 = m - m % 10;
        if (!m_open) {
            // A first record in the first 11 minutes counts from midnight.
            m_open = Window{m < 11 ? 0 : m, m};
        }
        // With the window ending at 600, a record at 618 has its block at 610, below 616, and
        // extends it. One at 625 has its block at 620, so a new window from 620 to 625 starts.
        if (m_open->end >= m10 || m10 < m_open->end + 16) {
            m_open->end = m;
        } else {
            m_windows.push_back(*m_open);
            m_open = Window{m10, m};
        }
        m_last_time = time;
    }

    // Must run before the totals are read, as it moves the open window into the list. The day
    // counts up to `now` if the last record is from today, and as a full 1440 minutes otherwise.
    void finish(std::int64_t now) {
        const bool today = m_last_time.has_value() && now >= 0 &&
                           *m_last_time / 86400 == static_cast<std::uint64_t>(now) / 86400;
        m_now = today ? static_cast<int>((now / 60) % kMinutesPerDay) : kMinutesPerDay;
        if (m_open) {
            // The wait for the next record is not downtime yet: a last record at 720 and a time of
            // 728 stretch the window to 728, while from 731 on it stays at 720.
            if (m_now >= m_open->end && m_now - m_open->end < 11) {
                m_open->end = m_now;
            }
            m_windows.push_back(*m_open);
            m_open.reset();
        }
    }

    unsigned time_up() const {
        unsigned sum = 0;
        for (const Window& w : m_windows) {
            // Records of several days, or out of order, can close a window before it starts.
            sum += static_cast<unsigned>(std::max(0, w.end - w.start));
        }
        return sum;
    }
    // Just after midnight no minute of today has passed yet.
    double percent() const { return m_now > 0 ? 100.0 * time_up() / m_now : 0.0; }
    const std::vector<Window>& windows() const { return m_windows; }
    std::uint64_t day() const { return m_last_time.value_or(0) / 86400; }

private:
    std::optional<Window> m_open;
    std::vector<Window> m_windows;
    std::optional<std::uint64_t> m_last_time;
    int m_now = kMinutesPerDay;
};

// Range, direction and polar counts of positions around the reference.
class RangeSummary {
public:
    // Position counts for the four distance bands, and the largest accepted distance with the
    // address that reached it.
    struct Direction {
        std::array<unsigned, kBands> bands{};
        unsigned largest = 0;
        unsigned address = 0;
    };

    // The table takes 360 * 70 * 3 = 75600 counters, so it is allocated only on request; add()
    // takes an empty one as switched off.
    explicit RangeSummary(bool polar) {
        if (polar) {
            m_polar.resize(std::size_t{kBearings} * kPolarBins * 3);
        }
    }

    // Nothing is checked here: the bearing must be 0 to 359 and the distance at least 0 and below
    // kMaxRangeNm, since both become array indexes. Report::position() makes sure of that.
    void add(unsigned address, int bearing, float distance_nm, std::uint8_t alt_q) {
        const auto whole = static_cast<unsigned>(distance_nm);
        // Sectors are 45 degrees wide and centred near their names. North takes 337 to 359 and 0
        // to 21: 337 + 23 = 360 gives 8, which wraps to 0, while 22 + 23 = 45 gives 1, NE.
        const unsigned dir = static_cast<unsigned>((bearing + 23) / 45) % kDirections;
        const unsigned band = distance_nm < 50    ? 0
                              : distance_nm < 100 ? 1
                              : distance_nm < 200 ? 2
                                                  : 3;
        Direction& d = m_directions[dir];
        ++d.bands[band];
        // A largest distance needs three earlier positions at it: one stray position is noise.
        unsigned& seen_in_direction = m_direction_histogram[dir][whole];
        if (seen_in_direction >= 3 && whole > d.largest) {
            d.largest = whole;
            d.address = address;
        }
        // Raised after the test above, so the test sees only earlier positions and the fourth one
        // at a distance is the first to count.
        ++seen_in_direction;
        // The same rule over all directions together, so this can exceed the largest distance of
        // each single direction.
        if (m_histogram[whole] >= 3 && whole > m_largest) {
            m_largest = whole;
        }
        ++m_histogram[whole];
        if (!m_polar.empty()) {
            // Three counters per cell: bearing 90 at 42 NM falls in bin 8, so its cell starts at
            // (90 * 70 + 8) * 3 = 18924.
            unsigned* cell =
                &m_polar[(static_cast<std::size_t>(bearing) * kPolarBins + whole / kPolarBinNm) *
                         3];
            ++cell[0];
            // The counters are nested: a position at alt_q 0 raises all three.
            if (alt_q < 34) {
                ++cell[1];
                if (alt_q == 0) {
                    ++cell[2];
                }
            }
        }
    }

    const std::array<Direction, kDirections>& directions() const { return m_directions; }
    const std::array<unsigned, kMaxRangeNm>& histogram() const { return m_histogram; }
    unsigned largest() const { return m_largest; }
    const std::vector<unsigned>& polar() const { return m_polar; }

private:
    std::array<Direction, kDirections> m_directions{};
    std::array<std::array<unsigned, kMaxRangeNm>, kDirections> m_direction_histogram{};
    std::array<unsigned, kMaxRangeNm> m_histogram{};
    unsigned m_largest = 0;
    std::vector<unsigned> m_polar;  // bearing, 5 NM bin: all, below alt_q 34, at alt_q 0
};

struct Slot {
    unsigned hits = 0;
    unsigned positions = 0;
};

// Turns the stream of records into output and totals. The calls must come in file order: begin,
// then for each record its header, its entries with their positions, and record_end, with end()
// last. Commas and brackets rely on that order.
class Report {
public:
    Report(const ReportRequest& request, const ReportStreams& streams)
        : m_request(request),
          m_out(streams.out),
          m_now(streams.now),
          m_range((request.flags & report::kPolar) != 0) {}

    // With several flags combined, true if at least one of them is set.
    bool has(unsigned flag) const { return (m_request.flags & flag) != 0; }
    bool json() const { return m_request.json; }

    // Opens the outer JSON object and, if wanted, the aircraft list; end() closes both. The
    // summaries can begin with a comma because the stats member always comes first.
    void begin() {
        if (json()) {
            std::fputs("{\"stats\":{\"version\":1}", m_out);
            if (has(report::kAircraft)) {
                std::fputs(",\"aircraft\":[", m_out);
            }
        }
    }

    // false: a bad header (ends the reading)
    bool record_header(std::uint32_t version, std::uint64_t time, std::uint32_t entries) {
        // The lowest and highest version bytes must match, so 0x01000001 passes and 0x00000001
        // does not. A block of zeros is rejected as well.
        if (version == 0 || (version & 0xFF) != (version >> 24) || time == 0) {
            return false;
        }
        const auto of_day = static_cast<unsigned>(time % 86400);
        m_record_time = time;
        if (has(report::kRecordLines) && !json()) {
            std::fprintf(m_out, "S,v%02x,%" PRIu64 ",%02u:%02u:%02uUTC,%u\n", version & 0xFF, time,
                         of_day / 3600, of_day / 60 % 60, of_day % 60, entries);
        }
        if (has(report::kAircraft) && json()) {
            std::fprintf(m_out, "%s{\"time\":\"%02u:%02u:%02u\",\"ac_count\":%u, \"ac\":[",
                         m_records_opened > 0 ? "," : "", of_day / 3600, of_day / 60 % 60,
                         of_day % 60, entries);
            // Remembers the open brackets, so close_record() can finish the record even if its
            // entries are cut short.
            m_record_open = true;
            m_aircraft_in_record = 0;
        }
        ++m_records_opened;
        return true;
    }

    // Adds to the totals for every aircraft; the address filter narrows only what is printed.
    // `count` is the number of older positions, without the current one.
    void entry_head(std::uint32_t address, std::uint16_t hits, std::uint16_t count) {
        m_address = address;
        if (has(report::kAddressTotals)) {
            m_totals[address] += count;
        }
        // Quarter of the UTC day: 10:37 is minute 637, and 637 / 15 gives slot 42.
        Slot& slot = m_slots[(m_record_time / 60) % kMinutesPerDay / 15];
        slot.hits += hits;
        slot.positions += count;

        // A filter of 0 lets every address through.
        m_printing = has(report::kAircraft) &&
                     (m_request.address_filter == 0 || m_request.address_filter == address);
        if (!m_printing) {
            return;
        }
        if (json()) {
            std::fprintf(m_out,
                         "%s{\"hex\":\"%06X\",\"hit_count\":%d,\"pos_count\":%d,\"positions\":[",
                         m_aircraft_in_record > 0 ? "," : "", address, int{hits}, int{count});
            ++m_aircraft_in_record;
            m_aircraft_open = true;
        } else {
            std::fprintf(m_out, "A,%06X,%d,%d", address, int{hits}, int{count});
            if (has(report::kPositions)) {
                std::fputc(':', m_out);
            }
        }
        m_positions_printed = 0;
    }

    void position(std::int16_t lat_q, std::int16_t lon_q, std::uint8_t alt_q) {
        // Zero stands for an entry without a position, as the collector stores it. A real position
        // that rounds to zero in either coordinate is left out too.
        if (lat_q == 0 || lon_q == 0) {
            return;
        }
        const auto latitude = static_cast<float>(lat_q * kLatitudeStep);
        const auto longitude = static_cast<float>(lon_q * kLongitudeStep);
        const int altitude_ft = alt_q * static_cast<int>(kAltitudeStepFt);
        if (m_printing && has(report::kPositions)) {
            if (json()) {
                std::fprintf(m_out, "%s%.3f,%.3f,%d", m_positions_printed > 0 ? "," : "", latitude,
                             longitude, altitude_ft);
            } else {
                std::fprintf(m_out, " %.3f,%.3f@%d", latitude, longitude, altitude_ft);
            }
            ++m_positions_printed;
        }
        // Called for each usable position, whatever the address filter says.
        if (has(report::kCallback) && m_request.callback) {
            m_request.callback(m_address, latitude, longitude, static_cast<unsigned>(altitude_ft));
        }
        if (has(report::kDirections | report::kHistogram | report::kPolar)) {
            float distance = 0;
            const int bearing = util::util_calculate_heading(
                m_request.reference_latitude, latitude, longitude - m_request.reference_longitude,
                -1, &distance);
            // The negated test also leaves out a distance that is not a number.
            if (bearing >= 0 && bearing < static_cast<int>(kBearings) && distance >= 0 &&
                distance < static_cast<float>(kMaxRangeNm)) {
                m_range.add(m_address, bearing, distance, alt_q);
            }
        }
    }

    // Resets m_printing, so end() finds it set only if reading broke off inside an entry.
    void entry_end() {
        if (!m_printing) {
            return;
        }
        if (json()) {
            std::fputs("]}", m_out);
            m_aircraft_open = false;
        } else {
            std::fputc('\n', m_out);
        }
        m_printing = false;
    }

    void record_end(std::uint64_t file_position) {
        close_record();
        if (has(report::kFilePosition) && !json()) {
            std::fprintf(m_out, "E,0x%" PRIx64 "\n", file_position);
        }
        // Reached only for complete records, so one that was cut off does not count as time
        // available.
        m_availability.add(m_record_time);
    }

    // Closes whatever a short read left open, then the summaries.
    void end() {
        // The brackets close from the inside out: the aircraft, then its record, then the aircraft
        // list.
        if (m_printing && json() && m_aircraft_open) {
            std::fputs("]}", m_out);
        }
        close_record();
        if (json() && has(report::kAircraft)) {
            std::fputc(']', m_out);
        }
        if (has(report::kAddressTotals)) {
            print_totals();
        }
        if (has(report::kAvailability)) {
            print_availability();
        }
        if (has(report::kQuarterHours)) {
            print_quarter_hours();
        }
        if (has(report::kDirections)) {
            print_directions();
        }
        if (has(report::kHistogram)) {
            print_histogram();
        }
        if (has(report::kPolar)) {
            print_polar();
        }
        if (json()) {
            std::fputc('}', m_out);
        }
        // Pushes the report out at once, as the stream belongs to the caller and is not closed
        // here.
        std::fflush(m_out);
    }

private:
    // Called from both record_end() and end(); the flag makes the second call harmless.
    void close_record() {
        if (m_record_open) {
            std::fputs("]}", m_out);
            m_record_open = false;
        }
    }

    void print_totals() {
        if (json()) {
            std::fputs(",\"ac_stats\":{", m_out);
            const char* separator = "";
            // The map is ordered, so the addresses come out ascending.
            for (const auto& [address, count] : m_totals) {
                std::fprintf(m_out, "%s\"%06X\":%u", separator, address, count);
                separator = ",";
            }
            std::fputc('}', m_out);
        } else {
            std::fprintf(m_out, "ACS,%u\n", static_cast<unsigned>(m_totals.size()));
            for (const auto& [address, count] : m_totals) {
                std::fprintf(m_out, "%06X,%u\n", address, count);
            }
        }
    }

    void print_availability() {
        // A negative value asks for the system clock; any other is used as the current time.
        const std::int64_t now = m_now >= 0
                                     ? m_now
                                     : std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count();
        // Comes before the windows and sums are used, since the last window is still open until
        // then.
        m_availability.finish(now);
        const auto& windows = m_availability.windows();
        if (json()) {
            const std::uint64_t day = m_availability.day();
            std::fprintf(m_out,
                         ",\"availability\":{\"weekday\": %u, \"timestamp_noon\": %" PRIu64
                         ", \"time_up\":%u,\"percent\":%02.1f,\"windows\":[",
                         static_cast<unsigned>((day + 3) % 7), day * 86400 + 43200,
                         m_availability.time_up(), m_availability.percent());
            const char* separator = "";
            for (const auto& w : windows) {
                std::fprintf(m_out, "%s[%d,%d]", separator, w.start, w.end);
                separator = ",";
            }
            std::fputs("]}", m_out);
        } else {
            std::fprintf(m_out, "AVR,%u,%02.1f\n", m_availability.time_up(),
                         m_availability.percent());
            for (const auto& w : windows) {
                // Minutes become hours and minutes, so 625 prints as 1025. A window that reaches
                // the end of a past day ends at 1440 and prints as 2400.
                std::fprintf(m_out, "%02d%02d-%02d%02d\n", w.start / 60, w.start % 60, w.end / 60,
                             w.end % 60);
            }
        }
    }

    // JSON lists all 96 slots, so the index gives the time. The text form leaves out empty slots
    // and therefore prints the time: slot 42 is 1030.
    void print_quarter_hours() {
        if (json()) {
            std::fputs(",\"15min_stats\":[", m_out);
            for (unsigned i = 0; i < kQuarterHours; ++i) {
                std::fprintf(m_out, "%s[%u,%u]", i > 0 ? "," : "", m_slots[i].hits,
                             m_slots[i].positions);
            }
            std::fputc(']', m_out);
        } else {
            std::fputs("A15S,0,0\n", m_out);
            for (unsigned i = 0; i < kQuarterHours; ++i) {
                if (m_slots[i].hits != 0 || m_slots[i].positions != 0) {
                    std::fprintf(m_out, "%02u%02u,%u,%u\n", i * 15 / 60, i * 15 % 60,
                                 m_slots[i].hits, m_slots[i].positions);
                }
            }
        }
    }

    // Both forms list all eight directions, even those without positions; only JSON adds the
    // address behind the largest distance.
    void print_directions() {
        const auto& directions = m_range.directions();
        if (json()) {
            std::fputs(",\"dir_stats\":{", m_out);
        } else {
            std::fputs("DIR,0\n", m_out);
        }
        for (unsigned i = 0; i < kDirections; ++i) {
            const auto& d = directions[i];
            if (json()) {
                std::fprintf(m_out, "%s\"%s\":[%u,%u,%u,%u,%u,\"%06X\"]", i > 0 ? "," : "",
                             kDirectionNames[i], d.bands[0], d.bands[1], d.bands[2], d.bands[3],
                             d.largest, d.address);
            } else {
                std::fprintf(m_out, "%s:%u,%u,%u,%u,M,%u\n", kDirectionNames[i], d.bands[0],
                             d.bands[1], d.bands[2], d.bands[3], d.largest);
            }
        }
        if (json()) {
            std::fputc('}', m_out);
        }
    }

    void print_histogram() {
        const auto& histogram = m_range.histogram();
        std::fputs(json() ? ",\"histogram\":[" : "HIST,", m_out);
        // Stops just below the largest accepted distance. If no distance has been seen often
        // enough, the list is empty.
        for (unsigned d = 0; d < m_range.largest(); ++d) {
            if (json()) {
                std::fprintf(m_out, "%s%u", d > 0 ? "," : "", histogram[d]);
            } else {
                std::fprintf(m_out, ",%u", histogram[d]);
            }
        }
        std::fputs(json() ? "]" : "\n", m_out);
    }

    // JSON gets an empty list; the counts appear only in the text form.
    void print_polar() {
        if (json()) {
            std::fputs(",\"polar\":[]", m_out);
            return;
        }
        const auto& polar = m_range.polar();
        for (unsigned bearing = 0; bearing < kBearings; ++bearing) {
            for (unsigned bin = 0; bin < kPolarBins; ++bin) {
                const unsigned* cell = &polar[(std::size_t{bearing} * kPolarBins + bin) * 3];
                if (cell[0] != 0) {
                    // The bearing is printed in radians and the distance as the lower edge of its
                    // bin: 90 degrees and bin 8 give 1.571 and 40.
                    std::fprintf(m_out, "%.3f %u %u %u %u\n", bearing * std::numbers::pi / 180.0,
                                 bin * kPolarBinNm, cell[0], cell[1], cell[2]);
                }
            }
        }
    }

    // A reference, not a copy, so the request must outlive the report.
    const ReportRequest& m_request;
    std::FILE* m_out;
    std::int64_t m_now;
    RangeSummary m_range;
    Availability m_availability;
    std::map<std::uint32_t, unsigned> m_totals;
    std::array<Slot, kQuarterHours> m_slots{};
    std::uint64_t m_record_time = 0;
    std::uint32_t m_address = 0;
    unsigned m_records_opened = 0;
    unsigned m_aircraft_in_record = 0;
    unsigned m_positions_printed = 0;
    bool m_record_open = false;
    bool m_aircraft_open = false;
    bool m_printing = false;
};

// Both failures make read_stats() return -1, but only SHORT_READ prints an error line.
enum class Outcome { DONE, BAD_HEADER, SHORT_READ };

// Walks the records in the layout that sMiniAC::write() produces for each entry, behind a 16-byte
// record header: version, 64-bit time, entry count.
Outcome read_records(BoundedReader& reader, Report& report, bool need_positions) {
    constexpr std::size_t kRecordHeader = 16;
    constexpr std::size_t kEntryHead = 8;
    // A tail shorter than a header is not an error; it ends the reading as DONE and stays
    // unconsumed.
    while (reader.left() >= kRecordHeader) {
        std::uint8_t header[kRecordHeader];
        if (!reader.read(header, sizeof header)) {
            return Outcome::SHORT_READ;
        }
        // Two 32-bit halves, the low one first; the high half is widened before the shift.
        const std::uint64_t time = u32_le(header + 4) | std::uint64_t{u32_le(header + 8)} << 32;
        const std::uint32_t entries = u32_le(header + 12);
        if (!report.record_header(u32_le(header), time, entries)) {
            return Outcome::BAD_HEADER;
        }
        // Every entry takes at least 13 bytes, so the count is bounded by the file itself.
        for (std::uint32_t i = 0; i < entries; ++i) {
            std::uint8_t head[kEntryHead];
            if (!reader.read(head, sizeof head)) {
                return Outcome::SHORT_READ;
            }
            const std::uint16_t count = u16_le(head + 6);
            report.entry_head(u32_le(head), u16_le(head + 4), count);
            // Computed as unsigned, so a count of 65535 gives 65536 and does not wrap to 0.
            const unsigned positions = unsigned{count} + 1;  // the current one first
            if (!need_positions) {
                // One seek replaces up to 65536 small reads when no output needs the positions.
                if (!reader.skip(std::uint64_t{positions} * sMiniPos::kSize)) {
                    return Outcome::SHORT_READ;
                }
            } else {
                for (unsigned k = 0; k < positions; ++k) {
                    std::uint8_t p[sMiniPos::kSize];
                    if (!reader.read(p, sizeof p)) {
                        return Outcome::SHORT_READ;
                    }
                    report.position(static_cast<std::int16_t>(u16_le(p)),
                                    static_cast<std::int16_t>(u16_le(p + 2)), p[4]);
                }
            }
            report.entry_end();
        }
        // The position is now just behind this record, so it is the offset where the next one
        // starts.
        report.record_end(reader.position());
    }
    return Outcome::DONE;
}

}  // namespace

// Returns the number of bytes in whole records after the offset, or -1 on failure. Adding the
// result to the offset gives the place to continue from when the file has grown.
std::int64_t read_stats(std::FILE* file, const char* name, const ReportRequest& request,
                        const ReportStreams& streams) {
    if (::fseeko(file, 0, SEEK_END) != 0) {
        std::fprintf(streams.err, "[e]Incorrect file length/offset in %s\n", name);
        return -1;
    }
    const off_t length = ::ftello(file);
    // An offset beyond the end is refused here, because BoundedReader relies on starting within
    // the file. An offset equal to the length is fine and gives 0.
    if (length < 0 || static_cast<std::uint64_t>(length) < request.offset ||
        ::fseeko(file, static_cast<off_t>(request.offset), SEEK_SET) != 0) {
        std::fprintf(streams.err, "[e]Incorrect file length/offset in %s\n", name);
        return -1;
    }
    BoundedReader reader(file, request.offset, static_cast<std::uint64_t>(length));
    Report report(request, streams);
    report.begin();
    const Outcome outcome = read_records(reader, report, (request.flags & kPositionFlags) != 0);
    if (outcome == Outcome::SHORT_READ) {
        std::fputs("X,Could not read stats data!\n", streams.err);
    }
    // Also runs after a failed read, so the output is still closed properly and covers what was
    // read until then.
    report.end();
    if (outcome != Outcome::DONE) {
        return -1;
    }
    // Reading stops with fewer than 16 bytes left, so this is the end of the last whole record.
    return static_cast<std::int64_t>(reader.position() - request.offset);
}

std::int64_t read_stats(const char* path, unsigned offset, unsigned flags, float reference_latitude,
                        float reference_longitude, bool json, const PositionCallback& callback,
                        unsigned address_filter) {
    // The "e" opens the file close-on-exec, so a child process started meanwhile does not inherit
    // it.
    std::FILE* file = std::fopen(path, "rbe");
    if (file == nullptr) {
        std::fprintf(stderr, "[e]Could not open %s for reading\n", path);
        return -1;
    }
    ReportRequest request;
    request.offset = offset;
    request.flags = flags;
    request.reference_latitude = reference_latitude;
    request.reference_longitude = reference_longitude;
    request.json = json;
    request.callback = callback;
    request.address_filter = address_filter;
    // The request is a local that lives through this call, which the report's reference to it
    // needs. The file is closed afterwards whatever the result.
    const std::int64_t result = read_stats(file, path, request, ReportStreams{});
    std::fclose(file);
    return result;
}

}  // namespace stats
