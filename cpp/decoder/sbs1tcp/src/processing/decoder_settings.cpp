// The mailbox that carries decoder settings to the processing thread.

#include <sbs1tcp/processing/decoder_settings.h>

#include <cmath>

namespace kivo::decoder {

DecoderSettingsMailbox g_decoder_settings;

// There is room for one set only: a second post before the next take replaces the first, so the
// processing thread applies just the latest.
void DecoderSettingsMailbox::post(const DecoderSettings& settings) {
    const std::lock_guard lock(m_mutex);
    m_pending = settings;
}

std::optional<DecoderSettings> DecoderSettingsMailbox::take() {
    const std::lock_guard lock(m_mutex);
    std::optional<DecoderSettings> taken;
    // The swap with an empty optional hands the settings over and empties the mailbox in one step,
    // so a set is taken at most once.
    taken.swap(m_pending);
    return taken;
}

void apply_decoder_settings(const DecoderSettings& settings, kivo::libdecode::cModeS& mode_s,
                            kivo::libdecode::UATDecoder& uat) {
    const double lat = settings.latitude;
    const double lon = settings.longitude;
    const double alt = settings.altitude;
    // Latitude and longitude both zero stand for no reference position. One of them may be zero:
    // latitude 0 with longitude 10 is used as it is.
    if (std::fabs(lat) > 0 || std::fabs(lon) > 0) {
        mode_s.setReferencePosition(lat, lon, alt);
        mode_s.setMaxRangeNm(settings.range_airborne_nm, settings.range_surface_nm);
        uat.reference_lat = lat;
        uat.reference_lon = lon;
        uat.reference_alt = alt;
        uat.max_range_airborne_nm = settings.range_airborne_nm;
        uat.max_range_surface_nm = settings.range_surface_nm;
        uat.has_reference = true;
    } else {
        mode_s.clearReferencePosition();
        uat.has_reference = false;
    }
    mode_s.setMinPointsRelativeDecoding(settings.fixes_before_relative);
    mode_s.setDecodingConfig(settings.global_decoding_only, false);
}

}  // namespace kivo::decoder
