// Decodes Mode-S frames into the aircraft records.

#pragma once

// The Mode-S decoder: one frame into updates of one aircraft record.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "libdecode/aircraft.h"
#include "libdecode/bds_guesser.h"
#include "libdecode/bit_reader.h"
#include "libdecode/cpr.h"
#include "libdecode/last_position_map.h"
#include "libdecode/mode_s_message.h"

namespace kivo::libdecode {

// What decode_altitude returns for a code it cannot decode (negative as a signed number).
inline constexpr std::int32_t kInvalidAltitude = static_cast<std::int32_t>(0xAAAAAAAAu);

// The receiver position a decoder works against.
struct sReferencePosition {
    double lat = 0;
    double lon = 0;
    double alt = 0;
    bool has_reference = false;
};

// Turns one Mode-S frame into updates of one aircraft record.
//
// One decoder serves one thread: decode() and the settings' setters must be called by the
// decoder's owning thread (other threads post their setting changes to it), so decode() reads
// the settings without a lock. getReferencePosition() may be called from any thread.
// Several decoders may live side by side; the class tables are compile-time constants.
class cModeS {
public:
    explicit cModeS(const std::shared_ptr<BDSGuesser>& guesser);
    ~cModeS();
    cModeS(const cModeS&) = delete;
    cModeS& operator=(const cModeS&) = delete;

    // Settings (owning thread only).
    void setReferencePosition(double lat, double lon, double alt);
    void clearReferencePosition();  // keeps the stored values
    void setMaxRangeNm(double airborne, double surface);
    void setMinPointsRelativeDecoding(unsigned points);
    void setDecodingConfig(bool global_decoding_only, bool local_decoding);

    // A consistent snapshot of the reference position, from any thread.
    sReferencePosition getReferencePosition() const;

    // False when the frame was refused; true otherwise, also when nothing was updated.
    // Clears the record's `updated` and `changed` first.
    bool decode(const ModeSMessage& message, sAircraft& aircraft);
    // Whether the last decode() gave the record a new candidate callsign, which `updated`
    // does not report.
    bool new_candidate() const { return m_new_candidate; }

    // Altitude in feet of a 13-bit AC field (bits = 13, p at frame byte 2) or a 12-bit ADS-B
    // altitude field (bits = 12, p at ME byte 1); kInvalidAltitude when it cannot be decoded.
    static std::int32_t decode_altitude(unsigned char bits, const unsigned char* p);

    // The callsign of an identification message (`me` at ME byte 0), without spaces; empty
    // when its first character is neither a letter nor a digit.
    std::string decode_acid(const unsigned char* me) const;
    char acid2char(unsigned char code) const;

    // Confirms a callsign over several reports before it becomes the callsign; an ADS-B
    // identification counts 2, a Comm-B register 2,0 reply 1. Always true.
    bool accept_callsign(std::string_view text, sAircraft& aircraft, bool from_adsb);

    // Accepts a barometric altitude: a trusted (ADS-B) one at once, a reply (DF0/4/20) only
    // when recent replies agree. `now_s` in receive seconds.
    void set_aircraft_altitudes(sAircraft& aircraft, int altitude, bool trusted,
                                std::int64_t now_s) const;

    // Whole knots of a surface movement field; none for 0 (no information) and 125 to 127.
    static std::optional<int> decode_ground_speed(int movement);

    // CPR position tracking (position_tracking.cpp). `now_s` in receive seconds.
    // True when a surface position was published; false at once without a reference position.
    // `trusted_type` is false for type code 8, whose first fix needs the last-position map.
    bool decodeSurfacePosition(sAircraft& aircraft, int lat, int lon, CPR::Type type,
                               std::int64_t now_s, bool trusted_type);
    // One DF17 airborne position decoded against (latitude, longitude, altitude); the altitude
    // gets `altitude_offset` for barometric types. Touches no aircraft record.
    std::optional<std::tuple<double, double, int>> decode_airborne_position_with_ref(
        const ModeSMessage& message, const std::tuple<double, double, int>& reference,
        int altitude_offset) const;

    // Last-position map (last_position_map.cpp); owning thread only.
    void enableLastPositionMap(const std::string& path);
    // Replaces the clocks of the map (tests, or the program's clock of the daemon).
    void setLastPositionClocks(LastPositionClocks clocks);
    bool loadLastPositionMap();
    bool saveLastPositionMap();
    void updateLastPos(sAircraft& aircraft);
    bool hadPosition(sAircraft& aircraft) const;
    std::optional<last_ac_pos_t> findLastPos(const sAircraft& aircraft) const;

    // Airport list (airports.cpp). addAirport and commitAirports may be called from any thread;
    // the list is fixed once committed.
    bool addAirport(double lat, double lon);
    bool commitAirports();
    // Distance to the nearest airport (or the first one closer than 2 NM); 99,999 without a
    // committed list or with an empty one.
    double getClosestAptDistanceNm(double lat, double lon) const;

    // 11-bit Gillham index -> feet, and 13-bit identity field -> code; both constant.
    static const std::array<std::int32_t, 2048> st_altitude_table;
    static const std::array<std::uint16_t, 8192> st_squawk_table;

private:
    // Every format but the extended squitters; always succeeds.
    bool decodeMsgModeS(const ModeSMessage& message, sAircraft& aircraft);
    // The DF5 identity code, with the rule that a recent ADS-B identity code wins.
    void decode_squawk(const unsigned char* frame, sAircraft& aircraft);
    // DF17, DF18 and DF19 (extended_squitter.cpp). False when the frame is refused.
    bool decodeMsgES(const ModeSMessage& message, sAircraft& aircraft);

    // The Comm-B field of a DF20/DF21 reply (commb_guessing.cpp).
    void decode_message_guessing_bds(const unsigned char* frame, sAircraft& aircraft);

    // Extended squitter messages by kind (es_*.cpp). `me` points at ME byte 0; readers are
    // built on it, so reader position n is ME bit n + 1.
    void decode_aircraft_identification_and_category_message(sAircraft& aircraft,
                                                             const unsigned char* me,
                                                             unsigned char tc);
    // False when the emitter may not report surface positions.
    bool decode_surface_position_message(sAircraft& aircraft, const ModeSMessage& message,
                                         const unsigned char* me, unsigned char tc);
    void decode_airborne_position_message(sAircraft& aircraft, const ModeSMessage& message,
                                          const unsigned char* me, const BitReader& reader,
                                          unsigned char tc);
    void decode_airborne_position_message_baro_altitude(sAircraft& aircraft,
                                                        const unsigned char* me) const;
    void decode_airborne_position_message_gnss_height(sAircraft& aircraft,
                                                      const unsigned char* me) const;
    void decode_airborne_position_cpr(sAircraft& aircraft, const ModeSMessage& message,
                                      const BitReader& reader, unsigned char tc);
    void decode_altitude_only_message(sAircraft& aircraft, const ModeSMessage& message,
                                      const unsigned char* me) const;
    void decode_airborne_velocity_message(sAircraft& aircraft, const unsigned char* me,
                                          unsigned char subtype) const;
    void decode_velocity_over_ground(sAircraft& aircraft, const BitReader& reader,
                                     unsigned char subtype) const;
    void decode_airspeed_and_heading(sAircraft& aircraft, const BitReader& reader,
                                     unsigned char subtype) const;
    void decode_extended_squitter_aircraft_status_message(sAircraft& aircraft,
                                                          const unsigned char* me, unsigned char tc,
                                                          unsigned char subtype) const;
    void decode_target_state_and_status_message(sAircraft& aircraft, const unsigned char* me,
                                                const BitReader& reader,
                                                unsigned char subtype) const;
    void decode_aircraft_operational_status_message(sAircraft& aircraft, const unsigned char* me,
                                                    const BitReader& reader,
                                                    unsigned char subtype) const;

    // CPR position tracking (position_tracking.cpp). `now_s` in receive seconds.
    // True when the frame gave a fix that passed the checks (published or being confirmed).
    bool decodeAirbornePosition(sAircraft& aircraft, int lat, int lon, CPR::Type type,
                                std::int64_t now_s);
    // Surface tracking once a reference position is known.
    bool track_surface_position(sAircraft& aircraft, int lat, int lon, CPR::Type type,
                                std::int64_t now_s, bool trusted_type);
    void publish_airborne_position(sAircraft& aircraft, coordinates_t<double> fix);
    void publish_surface_position(sAircraft& aircraft, coordinates_t<double> fix);
    sProgramTime program_time() const;
    std::int64_t steady_ns() const;

    // GNSS height from the barometric altitude and a recent GNSS-baro difference.
    void derive_gnss_altitude(sAircraft& aircraft, std::int32_t altitude, std::int64_t now_s,
                              std::int64_t window) const;

    // Values derived from Comm-B replies when enough recent data agree (commb_weather.cpp);
    // only decode_message_guessing_bds calls them.
    void calculateOAT(sAircraft& aircraft) const;   // outside air temperature from TAS and Mach
    void calculateWind(sAircraft& aircraft) const;  // wind from ground and air velocity

    std::uint32_t current_time = 0;  // receive seconds of the frame being decoded
    bool m_new_candidate = false;    // of the last decode()
    double reference_lat = 0;
    double reference_lon = 0;
    double reference_alt = 0;  // stored only
    double max_range_airborne_nm = 350.0;
    double max_range_surface_nm = 60.0;
    bool has_reference = false;
    std::uint32_t min_points_relative_decoding = 8;
    bool global_decoding_only = false;
    bool local_decoding = false;
    // Last-position map and airport list.
    bool lpmap_enabled = false;
    LastPositionMap lpmap;
    std::int64_t next_lpmap_save = 0;  // steady-clock ns
    std::string lpmap_path;
    LastPositionClocks lpmap_clocks;
    // Written under m_airports_mutex by the feed-configuration thread; once committed (release)
    // the list never changes, so decode reads it after an acquire load without the lock.
    std::atomic<bool> airports_committed{false};
    std::vector<coordinates_t<double>> airports;
    std::mutex m_airports_mutex;
    std::shared_ptr<BDSGuesser> bds_guesser;

    // Guards the reference fields against getReferencePosition() from other threads; the
    // owning thread reads them without it.
    mutable std::mutex m_reference_mutex;
};

}  // namespace kivo::libdecode
