// The processing thread's local output: BaseStation lines or decoded text, as one frame output.

#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <libdecode/aircraft.h>
#include <libdecode/mode_s_message.h>
#include <sbs1tcp/output/basestation_output.h>
#include <sbs1tcp/output/decoded_text_output.h>
#include <sbs1tcp/processing/frame_output.h>

// The local output of the processing thread: SBS-1 BaseStation lines to the BaseStation
// server's clients, or decoded text lines on g_outfile, as the output type (the values of
// g_output_type, receiver_globals.h) selects.
namespace kivo::decoder {

// Where decoded text lines go (standard output once chosen).
extern std::FILE* g_outfile;

class LocalOutput : public FrameOutput {
public:
    // Keeps only a reference: safe to make before the server's settings are. Sends nothing
    // per frame until an output type is set.
    explicit LocalOutput(sListenParams& basestation_server);

    // Before the processing thread starts.
    void set_output_type(int output_type) { m_output_type = output_type; }
    int output_type() const { return m_output_type; }

    // The frame's lines for the selected output, gathered until end_pass.
    void take(const FrameChange& change) override;
    // Sends the BaseStation lines and writes the decoded text lines gathered since the last.
    void end_pass() override;
    // BaseStation clients hear that a reported aircraft is gone.
    void purging(kivo::libdecode::sAircraft& aircraft) override;

    // BaseStation lines for one record after a frame of downlink format `kind`; 255: the lines
    // that tell clients the aircraft is gone. Virtual so tests can note the lines instead.
    virtual void acc_send_30003(kivo::libdecode::sAircraft& aircraft, unsigned char kind);
    // One decoded text line; `date` is the frame's UTC date ("YYYY-MM-DD"). A failed write
    // begins the orderly stop.
    virtual void acc_send(const kivo::libdecode::sAircraft& aircraft,
                          const kivo::libdecode::ModeSMessage& frame, std::string_view date);

    // Where decoded text lines go from now on. Before the processing thread starts.
    void select_decoded_text(std::FILE* out);

private:
    // The UTC date of a frame received at `seconds`, worked out once a day.
    const std::string& date_of(std::int64_t seconds);

    BaseStationOutput m_basestation;
    std::optional<DecodedTextOutput> m_decoded_text;
    int m_output_type = 0;
    std::int64_t m_date_day = -1;
    std::string m_date;
};

// Makes decoded text lines on the stream (standard output in the program) the output's choice
// and the program's output type. Before the processing thread starts.
void select_decoded_text_output(LocalOutput& output, std::FILE* out = stdout);

}  // namespace kivo::decoder
