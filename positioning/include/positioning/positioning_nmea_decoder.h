// Takes GPS position, time and satellite status from an NMEA receiver.

#pragma once

// The NMEA GPS decoder.

#include <array>
#include <cstddef>
#include <string_view>

#include "positioning/positioning_decoder_base.h"

namespace kivo::positioning {

// Reads an NMEA 0183 receiver: checksummed "$...*hh" sentences, of which GGA, GLL, ZDA, RMC
// and GSV give position, fix state, satellites, signal levels and UTC date and time.
class PositioningNmeaDecoder : public PositioningDecoderBase {
public:
    static constexpr std::size_t kSentenceBufferSize = 128;
    static constexpr int kMaxFields = 64;

    PositioningNmeaDecoder();
    ~PositioningNmeaDecoder() override = default;

    bool is_time_valid() const override;
    void process_buffer() override;

    // Feeds one byte to the sentence assembly.
    void process_byte(unsigned char byte);
    // Checks and decodes one sentence (without CR LF; it is changed in place). 1 when it
    // was one of the handled types and taken, 0 otherwise.
    int process_nmea(char* sentence, std::size_t len);

    // Latitude and longitude from four fields (ddmm.mmm, N/S, dddmm.mmm, E/W); false, with
    // nothing changed, when a field is too short, its degrees are not digits or the position
    // lies outside the earth's ranges.
    static bool nmea_decode_lat_long(const char* const* fields, double& lat, double& lon);

private:
    using Fields = std::array<const char*, kMaxFields + 1>;
    using Handler = int (PositioningNmeaDecoder::*)(const Fields&, int);

    int handle_gll(const Fields& f, int count);
    int handle_gpgga(const Fields& f, int count);
    int handle_gngga(const Fields& f, int count);
    int handle_zda(const Fields& f, int count);
    int handle_rmc(const Fields& f, int count);
    int handle_gsv(const Fields& f, int count);

    // Sets the fix status text from the quality field (named by the table given) and takes
    // the position when the quality names a fix.
    int handle_gga(const Fields& f, int count, bool gngga);
    void time_update(const tm& time);

    std::array<char, kSentenceBufferSize> m_sentence{};
    std::size_t m_sentence_length = 0;
    bool m_in_sentence = false;

    // Guarded by the base's lock.
    SteadyClock::time_point m_last_time_update{};
};

}  // namespace kivo::positioning
