// Builds and batches the BaseStation lines of changed records.

#include <sbs1tcp/output/basestation_output.h>

#include <ctime>

#include <sbs1tcp/servers/local_servers.h>

#include "output/line_builder.h"
#include "output/record_values.h"

namespace kivo::decoder {

namespace {

namespace bit = kivo::libdecode::aircraft_bit;
using output::latest;

// Turns one changed aircraft record into the comma-separated lines it calls for and gathers them
// for a single broadcast. send() takes the cached local second, adds milliseconds, builds the
// record's lines in one stack buffer and appends them to the batch as a block. What it writes
// depends on the bits updated by this frame and on basestation_valid, the record's copy of its
// valid bits from the previous send. The batch leaves when the next block would overfill it or
// when the owner calls flush(), so a caller must flush to get the last lines out.
constexpr unsigned char kAllCallReply = 11;
constexpr std::uint64_t kVelocityBits =
    bit::mask(bit::track) | bit::mask(bit::vertical_rate) | bit::mask(bit::ground_speed);  // 0x488

// The generated and the logged date and time, which are the same: "T,T", where T is the local
// second's text followed by the milliseconds.
using DateTime = output::LineBuilder<64>;

// Takes the second's text with its trailing dot and appends three digits, so 45678 microseconds
// become 45 milliseconds and print as "045". The usual range is written digit by digit; 1000 or
// more, which a negative input also becomes after the unsigned cast, goes through the formatter
// and may be longer. Returns false when the doubled text does not fit.
bool format_date_time(std::string_view second, std::int32_t microseconds, DateTime& out) {
    const unsigned milliseconds = static_cast<unsigned>(microseconds) / 1000;
    output::LineBuilder<16> fraction;
    if (milliseconds < 1000) {
        const char digits[] = {static_cast<char>('0' + milliseconds / 100),
                               static_cast<char>('0' + milliseconds / 10 % 10),
                               static_cast<char>('0' + milliseconds % 10)};
        fraction.append(std::string_view(digits, sizeof digits));
    } else {
        fraction.add("{:03}", milliseconds);
    }
    for (const std::string_view separator : {"", ","}) {
        out.append(separator);
        out.append(second);
        out.append(fraction.view());
    }
    return !out.cut();
}

}  // namespace

// Frames of a pass mostly share their second: its local time is worked out and printed once.
std::string_view BaseStationOutput::local_second(std::int64_t unix_seconds) {
    // The cached text may be empty: a second that could not be converted is remembered too and is
    // not tried again until another second comes.
    if (m_second && *m_second == unix_seconds) {
        return m_second_text;
    }
    m_second = unix_seconds;
    m_second_text.clear();
    const std::time_t seconds = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    // The reentrant form: other threads format local time too.
    if (::localtime_r(&seconds, &local) != nullptr) {
        output::LineBuilder<32> text;
        text.add("{:04}/{:02}/{:02},{:02}:{:02}:{:02}.",
                 static_cast<unsigned>(local.tm_year + 1900),
                 static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday),
                 static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                 static_cast<unsigned>(local.tm_sec));
        if (!text.cut()) {
            m_second_text = text.view();
        }
    }
    return m_second_text;
}

void BaseStationOutput::send(kivo::libdecode::sAircraft& a, unsigned char kind) {
    // With no client connected the record stays untouched, so an aircraft not yet announced still
    // gets its AIR line once somebody listens.
    if (m_server.count.load() == 0) {
        return;
    }
    const std::string_view second = local_second(a.last_message_time.tv_sec);
    DateTime when;
    if (second.empty() || !format_date_time(second, a.last_message_time.tv_usec, when)) {
        return;
    }
    // Six lines at most.
    output::LineBuilder<1024> lines;
    // The type argument fills two columns: "MSG,8" has both, while "STA," ends in a comma to leave
    // the second one empty. The date text brings its own commas and fills four columns.
    const auto head = [&](const char* type) {
        lines.add("{},333,{},{:06X},{},{}", type, a.basestation_id, a.address,
                  a.basestation_id + 100, when.view());
    };
    const int on_ground = a.on_ground != 0 ? 1 : 0;

    if (kind == kRemoval) {
        for (const char* what : {"SL", "RM"}) {
            head("STA,");
            lines.add(",{}\r\n", what);
        }
    } else {
        // Zero means the aircraft has not been announced: it takes the next id, which later lines
        // repeat. The AIR line then stands in for the all-call line of the same frame.
        if (a.basestation_valid == 0) {
            a.basestation_id = m_next_id++;
            head("AIR,");
            lines.append("\r\n");
        } else if (kind == kAllCallReply) {
            head("MSG,8");
            lines.add(",,,,,,,,,,,,{}\r\n", on_ground);
        }
        // The XOR is set when the callsign became valid or stopped being valid since the last
        // send, which gives an ID line. A callsign that is updated while its validity is unchanged
        // gives MSG,1 instead, so one frame never yields both.
        if (((a.valid ^ a.basestation_valid) & bit::mask(bit::callsign)) != 0) {
            head("ID,");
            lines.add(",{}\r\n", a.callsign.c_str());
        } else if ((a.updated & bit::mask(bit::callsign)) != 0) {
            head("MSG,1");
            lines.add(",{},,,,,,,,,,,\r\n", a.callsign.c_str());
        }
        if ((a.updated & kVelocityBits) != 0) {
            head("MSG,4");
            const auto ground_speed = static_cast<std::uint16_t>(latest(a.ground_speed_history));
            lines.add(",,,{}.0,{:.1f},,,{},,,,,\r\n", ground_speed, static_cast<double>(a.track),
                      a.vertical_rate);
        }
        // Position lines carry the altitude as well, so MSG,5 is written only when the altitude
        // was updated without a position.
        if ((a.updated & bit::mask(bit::position)) != 0) {
            head(on_ground != 0 ? "MSG,2" : "MSG,3");
            if (on_ground != 0) {
                lines.add(",,{},,,{:.5f},{:.5f},,,,,,-1\r\n", a.altitude, a.lat, a.lon);
            } else {
                lines.add(",,{},,,{:.5f},{:.5f},,,0,0,0,0\r\n", a.altitude, a.lat, a.lon);
            }
        } else if ((a.updated & bit::mask(bit::altitude)) != 0) {
            head("MSG,5");
            lines.add(",,{},,,,,,,0,,0,{}\r\n", a.altitude, on_ground);
        }
        if ((a.updated & bit::mask(bit::squawk)) != 0) {
            head("MSG,6");
            lines.add(",,{},,,,,,{:04x},0,0,0,{}\r\n", a.altitude,
                      static_cast<unsigned>(static_cast<std::uint16_t>(latest(a.squawk_history))),
                      on_ground);
        }
        // This must follow the callsign test, which compares against the old bits.
        a.basestation_valid = a.valid;
    }
    if (lines.cut()) {
        return;
    }
    const std::string_view text = lines.view();
    // Flushing before the append keeps a record's lines together in one broadcast.
    if (m_batch.size() + text.size() > kBatchBytes) {
        flush();
    }
    if (m_batch.capacity() < kBatchBytes) {
        m_batch.reserve(kBatchBytes);
    }
    m_batch.append(text);
}

void BaseStationOutput::flush() {
    if (m_batch.empty()) {
        return;
    }
    network_broadcast(m_batch.data(), static_cast<unsigned>(m_batch.size()), &m_server);
    m_batch.clear();
}

}  // namespace kivo::decoder
