// Assembles, checks and decodes NMEA sentences into the GPS state.

#include <cstring>
#include <string_view>

#include <libcommon/util_encoding.h>
#include <libcommon/util_text.h>

#include "positioning/positioning_nmea_decoder.h"

namespace kivo::positioning {

namespace {

// Builds sentences from single bytes, checks them and writes what they carry into the shared GPS
// state. Bytes go from the ring through process_byte to process_nmea, which verifies the checksum,
// splits the fields and picks a handler by sentence id. Handlers parse into local variables before
// they store a position or a full date under the base's lock. Sentences with a complete date and
// time end in time_update, which starts the validity period and calls the listeners on the parsing
// thread.
constexpr std::size_t kMaxSentenceLength = 126;  // the "$" included
constexpr auto kTimeValidFor = std::chrono::seconds(10);
constexpr double kFeetToMetres = 0.3048;

// Fields each handler reads, the sentence id counted as field 0.
constexpr int kGllFields = 7;
constexpr int kGgaStatusFields = 7;
// A fix is read up to the unit in field 12, while a report without one needs only the quality in
// field 6.
constexpr int kGgaFixFields = 13;
constexpr int kZdaFields = 5;
constexpr int kRmcFields = 10;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The decimal value of the first n characters, all of which must be digits.
bool leading_digits(const char* text, std::size_t n, int& value) {
    // The terminating zero is not a digit, so a text shorter than n fails there and is not read
    // beyond its end.
    value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!is_digit(text[i])) {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// A whole field of 1 to 9 digits.
bool decimal_field(const char* text, int& value) {
    const std::size_t length = std::strlen(text);
    // Nine digits give at most 999999999, which fits an int; longer fields are refused before they
    // could overflow.
    return length > 0 && length <= 9 && leading_digits(text, length, value);
}

// hhmmss[.sss] into the time of day; false when the field is not that.
bool time_of_day(const char* field, tm& time) {
    int hour = 0;
    int minute = 0;
    int second = 0;
    // The length is tested first, so the offsets 2 and 4 stay inside the field. Second 60 is let
    // through for leap seconds, and a fraction is ignored: "123519.50" gives 12:35:19. The date
    // members of time are left alone.
    if (std::strlen(field) < 6 || !leading_digits(field, 2, hour) ||
        !leading_digits(field + 2, 2, minute) || !leading_digits(field + 4, 2, second) ||
        hour > 23 || minute > 59 || second > 60) {
        return false;
    }
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    time.tm_yday = 0;
    time.tm_isdst = 0;
    return true;
}

double length_in_metres(const char* value, const char* unit) {
    const double length = util::str2double(value);
    return unit[0] == 'M' ? length : length * kFeetToMetres;
}

// The result must be a string literal: handle_gga keeps the bare pointer in m_decoding_status.
const char* gpgga_fix_text(char quality) {
    switch (quality) {
        case '0':
            return "No Fix";
        case '1':
        case '2':
            return "3D-Fix";
        case '3':
            return "PPS Fix";
        case '4':
            return "Real Time Kinematic";
        case '5':
            return "Float RTK";
        case '6':
            return "Estimated (dead reckoning)";
        case '7':
            return "Manual input mode";
        case '8':
            return "Simulation mode";
        default:
            return "Unknown";
    }
}

const char* gngga_fix_text(char quality) {
    switch (quality) {
        case '0':
            return "No Fix";
        case '1':
        case '2':
            return "GPS/GLONASS Fix";
        default:
            return "Unknown";
    }
}

}  // namespace

PositioningNmeaDecoder::PositioningNmeaDecoder() {
    // NMEA times are always UTC.
    m_time_status = 2;
}

bool PositioningNmeaDecoder::is_time_valid() const {
    const auto at = now();
    std::shared_lock guard(m_lock);
    // False until a sentence has given both date and time, because only time_update sets
    // m_time_usable.
    return m_time_usable && at - m_last_time_update < kTimeValidFor;
}

void PositioningNmeaDecoder::process_buffer() {
    unsigned char byte = 0;
    while (pop_byte(byte)) {
        process_byte(byte);
    }
}

void PositioningNmeaDecoder::process_byte(unsigned char byte) {
    // A "$" starts afresh even in the middle of a sentence, so a lost line end costs only the
    // broken sentence.
    if (byte == '$') {
        m_sentence[0] = '$';
        m_sentence_length = 1;
        m_in_sentence = true;
        return;
    }
    if (!m_in_sentence) {
        return;
    }
    if (byte == '\n') {
        m_sentence[m_sentence_length] = '\0';
        m_in_sentence = false;
        process_nmea(m_sentence.data(), m_sentence_length);
        return;
    }
    // Drops the CR before the line end. This test has to follow the one for LF, which is below
    // 0x20 too.
    if (byte < 0x20) {
        return;
    }
    // Stopping at 126 characters keeps index 126 of the 128-byte buffer free for the terminating
    // zero.
    if (m_sentence_length >= kMaxSentenceLength) {
        m_in_sentence = false;  // too long: wait for the next "$"
        return;
    }
    m_sentence[m_sentence_length++] = static_cast<char>(byte);
}

int PositioningNmeaDecoder::process_nmea(char* s, std::size_t len) {
    // The length test comes first because s[len - 3] would otherwise lie before the start of the
    // text.
    if (len <= 3 || s[0] != '$' || s[len - 3] != '*') {
        return 0;
    }
    const auto expected = static_cast<std::uint8_t>((util::hex_to_bin_uppercase(s[len - 2]) << 4) +
                                                    util::hex_to_bin_uppercase(s[len - 1]));
    std::uint8_t checksum = 0;
    // The checksum is the exclusive or of the characters between "$" and "*", both left out.
    for (std::size_t i = 1; i < len - 3; ++i) {
        checksum ^= static_cast<std::uint8_t>(s[i]);
    }
    if (checksum != expected) {
        return 0;
    }
    // Cuts the text at the "*", so the checksum does not end up in the last field.
    s[len - 3] = '\0';
    // Entries start as null, so a handler must compare count with the highest field it reads
    // before touching it.
    Fields fields{};
    const int count = util::util_split(s + 1, fields.data(), ',', kMaxFields);
    if (count < 2) {
        return 0;
    }

    // The id is compared whole, talker letters included, so a further talker or sentence type
    // needs a row of its own.
    struct Route {
        std::string_view id;
        Handler handler;
    };
    static constexpr Route kRoutes[] = {
        {"GPGLL", &PositioningNmeaDecoder::handle_gll},
        {"GPGGA", &PositioningNmeaDecoder::handle_gpgga},
        {"GNGGA", &PositioningNmeaDecoder::handle_gngga},
        {"GPZDA", &PositioningNmeaDecoder::handle_zda},
        {"GNRMC", &PositioningNmeaDecoder::handle_rmc},
        {"GPGSV", &PositioningNmeaDecoder::handle_gsv},
        {"GLGSV", &PositioningNmeaDecoder::handle_gsv},
    };
    const std::string_view id = fields[0];
    for (const Route& route : kRoutes) {
        if (route.id == id) {
            return (this->*route.handler)(fields, count);
        }
    }
    return 0;
}

bool PositioningNmeaDecoder::nmea_decode_lat_long(const char* const* fields, double& lat,
                                                  double& lon) {
    int lat_degrees = 0;
    int lon_degrees = 0;
    if (std::strlen(fields[0]) < 4 || std::strlen(fields[2]) < 5 ||
        !leading_digits(fields[0], 2, lat_degrees) || !leading_digits(fields[2], 3, lon_degrees)) {
        return false;
    }
    // The sign is applied after the minutes are added. "01315.000" with "W" is 13 + 15 / 60 =
    // 13.25, then -13.25; negating the degrees first would give -12.75.
    double latitude = lat_degrees + util::str2float(fields[0] + 2) / 60.0;
    if (fields[1][0] == 'S') {
        latitude = -latitude;
    }
    double longitude = lon_degrees + util::str2float(fields[2] + 3) / 60.0;
    if (fields[3][0] == 'W') {
        longitude = -longitude;
    }
    // The outputs are written only after this check, so a refused position leaves the caller's
    // values as they were.
    if (!plausible_coordinates(latitude, longitude)) {
        return false;
    }
    lat = latitude;
    lon = longitude;
    return true;
}

int PositioningNmeaDecoder::handle_gll(const Fields& f, int count) {
    if (count < kGllFields) {
        return 0;
    }
    if (f[6][0] == 'A') {
        double lat = 0.0;
        double lon = 0.0;
        if (!nmea_decode_lat_long(&f[1], lat, lon)) {
            return 0;
        }
        // Altitude keeps its earlier value, as this sentence brings only latitude and longitude.
        std::unique_lock guard(m_lock);
        m_latitude = lat;
        m_longitude = lon;
        m_position_valid = true;
    }
    return 1;
}

int PositioningNmeaDecoder::handle_gpgga(const Fields& f, int count) {
    return handle_gga(f, count, false);
}

int PositioningNmeaDecoder::handle_gngga(const Fields& f, int count) {
    return handle_gga(f, count, true);
}

int PositioningNmeaDecoder::handle_gga(const Fields& f, int count, bool gngga) {
    if (count < kGgaStatusFields) {
        return 0;
    }
    const char quality = f[6][0];
    const char* status = gngga ? gngga_fix_text(quality) : gpgga_fix_text(quality);
    // Only the status text changes on this path, which is why the longer field count is not asked
    // for yet.
    if (quality != '1' && quality != '2') {
        std::unique_lock guard(m_lock);
        m_decoding_status = status;
        return 1;
    }
    double lat = 0.0;
    double lon = 0.0;
    int satellites = 0;
    // A fix that does not read in full is skipped whole.
    if (count < kGgaFixFields || !nmea_decode_lat_long(&f[2], lat, lon) ||
        !decimal_field(f[7], satellites)) {
        return 0;
    }
    // Above the ellipsoid: height above mean sea level plus the geoid separation.
    const double altitude = length_in_metres(f[9], f[10]) + length_in_metres(f[11], f[12]);
    // Latitude and longitude were checked while decoding; this adds the altitude range.
    if (!plausible_position(lat, lon, altitude)) {
        return 0;
    }
    // Locked only once everything has parsed, so readers see the values of one fix together.
    std::unique_lock guard(m_lock);
    m_decoding_status = status;
    m_latitude = lat;
    m_longitude = lon;
    m_altitude = altitude;
    // Clamped before narrowing, since 256 would otherwise wrap round to 0.
    m_satellites_used = static_cast<std::uint8_t>(std::min(satellites, 255));
    // The antenna state is inferred from the fix; no field of the sentence is read for it.
    m_antenna_present = true;
    m_antenna_shorted = false;
    m_position_valid = true;
    return 1;
}

int PositioningNmeaDecoder::handle_zda(const Fields& f, int count) {
    if (count < kZdaFields) {
        return 0;
    }
    // Starts from the stored time, so members the sentence does not set keep their values. The
    // read lock ends with the block, because time_update takes the same lock for writing.
    tm time{};
    {
        std::shared_lock guard(m_lock);
        time = m_time;
    }
    int day = 0;
    int month = 0;
    int year = 0;
    if (!time_of_day(f[1], time) || !decimal_field(f[2], day) || !decimal_field(f[3], month) ||
        !decimal_field(f[4], year) || day < 1 || day > 31 || month < 1 || month > 12 ||
        year < 1900) {
        return 0;
    }
    time.tm_mday = day;
    // tm counts months from 0 and years from 1900: July 2031 is stored as 6 and 131.
    time.tm_mon = month - 1;
    time.tm_year = year - 1900;
    time_update(time);
    return 1;
}

int PositioningNmeaDecoder::handle_rmc(const Fields& f, int count) {
    if (count < kRmcFields || f[2][0] != 'A') {
        return 0;
    }
    tm time{};
    {
        // A write lock here, because the time of day is stored at once, before the date is looked
        // at. A bad date then ends the call without renewing the validity period or calling the
        // listeners.
        std::unique_lock guard(m_lock);
        time = m_time;
        if (!time_of_day(f[1], time)) {
            return 0;
        }
        m_time = time;
    }
    int day = 0;
    int month = 0;
    int year = 0;
    const char* date = f[9];
    // A date that is not ddmmyy leaves only the time of day set.
    if (std::strlen(date) != 6 || !leading_digits(date, 2, day) ||
        !leading_digits(date + 2, 2, month) || !leading_digits(date + 4, 2, year) || day < 1 ||
        month < 1 || month > 12) {
        return 0;
    }
    time.tm_mday = day;
    time.tm_mon = month - 1;
    // Two-digit years are taken as 2000 to 2099: "31" becomes 131, which is 2031.
    time.tm_year = year + 100;
    time_update(time);
    return 1;
}

int PositioningNmeaDecoder::handle_gsv(const Fields& f, int count) {
    // One time stamp serves all satellites of the sentence.
    const auto at = now();
    std::unique_lock guard(m_lock);
    // A block is read only when at least one more field follows its signal-to-noise field.
    for (int snr_field = 7; snr_field <= 19 && snr_field < count - 1; snr_field += 4) {
        int number = 0;
        // The satellite number stands three fields before its signal level: fields 4, 8, 12 and 16
        // belong to levels 7, 11, 15 and 19. An empty or non-numeric number skips just that block.
        if (!decimal_field(f[snr_field - 3], number)) {
            continue;
        }
        // The remainder fits the number to the one-byte key, so 300 is filed under 44; a satellite
        // heard again replaces its entry.
        m_satellite_map[static_cast<std::uint8_t>(number % 256)] =
            SignalNoiseRatio{util::str2float(f[snr_field]), at};
    }
    return 1;
}

void PositioningNmeaDecoder::time_update(const tm& time) {
    const auto at = now();
    {
        // The lock is released before the listeners run, so a listener can call the getters that
        // take it.
        std::unique_lock guard(m_lock);
        m_time = time;
        m_time_usable = true;
        m_last_time_update = at;
    }
    notify_time_listeners(time);
}

}  // namespace kivo::positioning
