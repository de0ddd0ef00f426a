// Sends the processing thread's local output where the output type selects.

#include <sbs1tcp/output/local_output.h>

#include <ctime>

#include <fmt/format.h>
#include <sbs1tcp/daemon/process_control.h>
#include <sbs1tcp/servers/local_servers.h>
#include <sbs1tcp/settings/receiver_globals.h>

namespace kivo::decoder {

// Routes each changed record to one of two local outputs according to the selected output type,
// and does nothing for other types. The BaseStation output exists from construction, while the
// text output is created on first use or when a stream is selected. Both only collect lines, so
// end_pass() has to be called to push out what is left. While this stream is null, the text output
// falls back to stdout.
std::FILE* g_outfile = nullptr;

LocalOutput::LocalOutput(sListenParams& basestation_server) : m_basestation(basestation_server) {}

// The date is UTC and is formatted again only when the day number changes, as from 86399 (day 0)
// to 86400 (day 1). The returned reference is to the cached string, which a later call may
// overwrite.
const std::string& LocalOutput::date_of(std::int64_t seconds) {
    const std::int64_t day = seconds / 86400;
    if (day != m_date_day) {
        const std::time_t t = static_cast<std::time_t>(seconds);
        std::tm tm{};
        gmtime_r(&t, &tm);
        m_date = fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        m_date_day = day;
    }
    return m_date;
}

void LocalOutput::take(const FrameChange& change) {
    if (m_output_type == kOutputDecodedText) {
        acc_send(change.aircraft, change.frame, date_of(change.frame.receive_time.tv_sec));
    } else if (m_output_type == kOutputBaseStation) {
        acc_send_30003(change.aircraft, static_cast<unsigned char>(change.df));
    }
}

void LocalOutput::purging(kivo::libdecode::sAircraft& aircraft) {
    // Only an aircraft that clients have been told about gets removal lines.
    if (m_output_type == kOutputBaseStation && aircraft.basestation_valid != 0) {
        // Elsewhere this argument is the downlink format, a five-bit number in Mode S, so 255
        // cannot clash with one.
        acc_send_30003(aircraft, 255);
    }
}

void LocalOutput::acc_send_30003(kivo::libdecode::sAircraft& aircraft, unsigned char kind) {
    m_basestation.send(aircraft, kind);
}

void LocalOutput::acc_send(const kivo::libdecode::sAircraft& aircraft,
                           const kivo::libdecode::ModeSMessage& frame, std::string_view date) {
    if (!m_decoded_text) {
        select_decoded_text(g_outfile != nullptr ? g_outfile : stdout);
    }
    // The time mode is read for every frame, so a change applies from the next line on.
    m_decoded_text->send(aircraft, frame, date, g_mlat_time.load());
}

void LocalOutput::end_pass() {
    m_basestation.flush();
    if (m_decoded_text) {
        m_decoded_text->flush();
    }
}

// Replacing the output discards its batch, so the flush has to come first. The new object also
// starts without the old one's failure state.
void LocalOutput::select_decoded_text(std::FILE* out) {
    if (m_decoded_text) {
        m_decoded_text->flush();  // lines for the old stream go to it
    }
    // A failed write ends the program in order: its output is gone.
    m_decoded_text.emplace(out, [] { global_terminate(); });
}

void select_decoded_text_output(LocalOutput& output, std::FILE* out) {
    g_outfile = out;
    output.select_decoded_text(out);
    output.set_output_type(kOutputDecodedText);
    g_output_type = kOutputDecodedText;
}

}  // namespace kivo::decoder
