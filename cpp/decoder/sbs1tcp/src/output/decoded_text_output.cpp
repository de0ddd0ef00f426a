// Formats decoded text lines and writes them in pipe-safe batches.

#include <sbs1tcp/output/decoded_text_output.h>

#include <array>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "output/line_builder.h"
#include "output/record_values.h"

namespace kivo::decoder {

namespace {

namespace bit = kivo::libdecode::aircraft_bit;
using kivo::libdecode::sAircraft;
using output::latest;
using Line = output::LineBuilder<640>;

// Formats one comma-separated line per frame whose record changed in the selected bits, either
// returned as a string or collected for a stream. Both entry points go through format_line, so
// they print the same text. A value whose valid bit is clear leaves its column empty rather than
// dropping it, which keeps the following values in place. DecodedTextOutput collects whole lines
// and writes them when the batch would overflow or when flush() is called. The first failed write
// is remembered: it runs the callback and silences later sends.
constexpr std::uint64_t kTextBits = 0xFFFFFF;  // a line only for frames that updated bits 0-23

// The six autopilot mode columns: where each mode sits in the mode byte and which bit of
// the known byte says it was reported.
struct AutopilotColumn {
    unsigned shift;
    // Applied after the shift, so it counts from bit 0: 0x1 keeps one bit and 0x3 keeps two.
    std::uint8_t width_mask;
    std::uint8_t known;
};
// The row order is the column order of the output, not the order of the bits. Adding a row also
// means adding a comma to the empty case in add_autopilot.
constexpr std::array<AutopilotColumn, 6> kAutopilotColumns = {{
    {5, 0x1, 0x10},
    {0, 0x1, 0x01},
    {6, 0x1, 0x20},
    {1, 0x1, 0x02},
    {2, 0x1, 0x04},
    {3, 0x3, 0x08},  // two bits: the target altitude source
}};

class Columns {
public:
    // Only references are kept, so the record and the line must outlive this object; format_line
    // creates it on its own stack for one line.
    Columns(const sAircraft& aircraft, Line& line) : m_aircraft(aircraft), m_line(line) {}

    bool valid(unsigned b) const { return (m_aircraft.valid & bit::mask(b)) != 0; }

    // The value with its format when the bit is valid, else an empty column.
    template <typename T>
    void add(unsigned b, fmt::format_string<const T&> format, const T& value) {
        // The format string brings its own trailing comma, so both branches end exactly one
        // column. The value is computed by the caller before this test, so its expression must
        // also work when the bit is clear; latest() gives 0 for an empty history.
        if (valid(b)) {
            m_line.add(format, value);
        } else {
            m_line.append(",");
        }
    }

private:
    const sAircraft& m_aircraft;
    Line& m_line;
};

// The whole degrees of a heading; a value that is no number reads as 0.
int whole_degrees(float degrees) {
    // Converting a NaN or an infinity to int is undefined, hence the test first. The cast drops
    // the fraction, so 359.9 prints as 359.
    return std::isfinite(degrees) ? static_cast<int>(degrees) : 0;
}

unsigned hex_digits(std::int16_t code) {
    // Without the step through 16 bits a negative code would be sign-extended: -1 prints as ffff,
    // not as ffffffff.
    return static_cast<std::uint16_t>(code);
}

// Writes six columns in each case. With modes 0x28 and known 0x18, the first row gives 0x28 >> 5 &
// 1 = 1, the last gives 0x28 >> 3 & 3 = 1, and the four between are not known, so the text is
// "1,,,,,1,".
void add_autopilot(const sAircraft& a, Columns& columns, Line& line) {
    if (!columns.valid(bit::autopilot_modes)) {
        line.append(",,,,,,");
        return;
    }
    const auto modes = latest(a.autopilot_modes);
    for (const auto& column : kAutopilotColumns) {
        if ((modes.known & column.known) != 0) {
            line.add("{},",
                     static_cast<char>('0' + ((modes.modes >> column.shift) & column.width_mask)));
        } else {
            line.append(",");
        }
    }
}

// Fills two columns from one of two wind sources, chosen by age in seconds. The bds_wind pair wins
// unless the other is clearly fresher: with ages of 8 and 10 seconds, 8 > 7.5 picks bds_wind,
// while 7 and 10 picks wind. When both ages are 0 the comparison fails and wind is used.
void add_wind(const sAircraft& a, Columns& columns, Line& line) {
    if (!columns.valid(bit::wind) && !columns.valid(bit::bds_wind)) {
        line.append(",,");
        return;
    }
    const std::int64_t now = a.last_message_time.tv_sec;
    const auto computed_age = static_cast<float>(now - a.update_time[bit::wind]);
    const auto reported_age = static_cast<float>(now - a.update_time[bit::bds_wind]);
    if (computed_age > 0.75f * reported_age) {
        line.add("{},{},", a.bds_wind_speed, a.bds_wind_direction);
    } else {
        line.add("{},{},", a.wind_speed, a.wind_direction);
    }
}

// Two sources share one column, with sat preferred over oat. The line does not show which one was
// printed.
void add_temperature(const sAircraft& a, Line& line) {
    if ((a.valid & bit::mask(bit::sat)) != 0) {
        line.add("{},", latest(a.sat_history));
    } else if ((a.valid & bit::mask(bit::oat)) != 0) {
        line.add("{},", latest(a.oat_history));
    } else {
        line.append(",");
    }
}

// Values that the record holds signed are printed signed: a field below 0 (a geometric
// altitude at an airfield below sea level) must not read as a number near 2^32.
void format_line(const sAircraft& a, const kivo::libdecode::ModeSMessage& frame,
                 std::string_view date, bool mlat_time, Line& line) {
    line.append(date);
    line.append(" ");
    // The time of day comes from the frame here and from the record's last message below. For
    // example, 45296 seconds of the day print as 12:34:56, and the nanoseconds are cut, not
    // rounded, to milliseconds.
    if (mlat_time) {
        const std::uint32_t day_seconds = frame.seconds_of_day;
        line.add("{:02}:{:02}:{:02}.{:03},{:06x},", day_seconds / 3600, day_seconds / 60 % 60,
                 day_seconds % 60, frame.nanoseconds / 1'000'000, a.address);
    } else {
        line.add("{},{:06x},,", static_cast<unsigned>(a.last_message_time.tv_sec), a.address);
    }
    Columns columns(a, line);
    // One valid bit governs both coordinates, so the empty case has to supply two commas.
    if (columns.valid(bit::position)) {
        line.add("{:.6f},{:.6f},", a.lat, a.lon);
    } else {
        line.append(",,");
    }
    columns.add(bit::altitude, "{},", a.altitude);
    columns.add(bit::altitude_reply, "{},", latest(a.altitude_reply_history));
    columns.add(bit::squawk, "{:04x},", hex_digits(latest(a.squawk_history)));
    columns.add(bit::mode_a_code, "{:04x},", hex_digits(a.mode_a_code));
    columns.add(bit::callsign, "{},", a.callsign.c_str());
    columns.add(bit::vertical_rate, "{},", static_cast<int>(a.vertical_rate));
    columns.add(bit::track, "{:.1f},", static_cast<double>(a.track));
    columns.add(bit::ground_speed, "{},", latest(a.ground_speed_history));
    columns.add(bit::ias, "{},", latest(a.ias_history));
    columns.add(bit::tas, "{},", latest(a.tas_history));
    columns.add(bit::on_ground, "{},", a.on_ground != 0 ? 1 : 0);
    columns.add(bit::heading, "{},", whole_degrees(a.heading));
    columns.add(bit::target_altitude, "{},", a.target_altitude);
    columns.add(bit::selected_heading, "{},", static_cast<int>(latest(a.selected_heading)));
    add_autopilot(a, columns, line);
    columns.add(bit::baro_setting, "{},", static_cast<unsigned>(latest(a.baro_setting)));
    add_wind(a, columns, line);
    columns.add(bit::mcp_altitude, "{},", latest(a.mcp_altitude));
    columns.add(bit::fms_altitude, "{},", latest(a.fms_altitude));
    columns.add(bit::true_track, "{},", static_cast<unsigned>(a.true_track));
    columns.add(bit::selected_track, "{},", static_cast<int>(a.selected_track));
    columns.add(bit::nic, "{},", static_cast<unsigned>(a.nic));
    columns.add(bit::gnss_altitude, "{},", a.gnss_altitude);
    add_temperature(a, line);
    columns.add(bit::inertial_vertical_rate, "{},", static_cast<int>(a.inertial_vertical_rate));
    columns.add(bit::identification, "{:02x},", static_cast<unsigned>(a.identification_byte));
    // The last column is always filled and ends the line with a newline in place of a comma.
    line.add("DF{:02}\n", static_cast<int>(frame.get_df()));
}

}  // namespace

// An empty result means either that no selected bit was updated or that the line did not fit its
// buffer; a cut line is never returned in part.
std::string decoded_text_line(const sAircraft& aircraft, const kivo::libdecode::ModeSMessage& frame,
                              std::string_view date, bool mlat_time) {
    if ((aircraft.updated & kTextBits) == 0) {
        return {};
    }
    Line line;
    format_line(aircraft, frame, date, mlat_time, line);
    return line.cut() ? std::string{} : std::string{line.view()};
}

void DecodedTextOutput::send(const sAircraft& aircraft, const kivo::libdecode::ModeSMessage& frame,
                             std::string_view date, bool mlat_time) {
    if (m_failed || (aircraft.updated & kTextBits) == 0) {
        return;
    }
    Line line;
    format_line(aircraft, frame, date, mlat_time, line);
    if (line.cut()) {
        return;
    }
    const std::string_view text = line.view();
    if (m_batch.size() + text.size() > kBatchBytes) {
        // This flush may be the one that fails, so the flag is tested again before the line is
        // added to a batch that would not be written.
        flush();
        if (m_failed) {
            return;
        }
    }
    if (m_batch.capacity() < kBatchBytes) {
        m_batch.reserve(kBatchBytes);
    }
    m_batch.append(text);
}

// The batch is emptied whether or not the write succeeded, so failed text is not retried. The flag
// is set before the callback runs, which limits the callback to one call per object. An error
// already standing on the stream counts as a failure even if this fwrite took all bytes.
void DecodedTextOutput::flush() {
    if (m_batch.empty()) {
        return;
    }
    const bool written = std::fwrite(m_batch.data(), 1, m_batch.size(), m_out) == m_batch.size() &&
                         std::ferror(m_out) == 0;
    m_batch.clear();
    if (!written && !m_failed) {
        m_failed = true;
        if (m_on_write_failure) {
            m_on_write_failure();
        }
    }
}

}  // namespace kivo::decoder
