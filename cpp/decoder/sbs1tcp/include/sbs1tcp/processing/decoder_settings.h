// Decoder settings handed from the feed configuration to the processing thread between passes.

#pragma once

#include <mutex>
#include <optional>

#include <libdecode/mode_s.h>
#include <libdecode/uat_decoder.h>

namespace kivo::decoder {

// The decoder settings that the feed configuration chooses.
struct DecoderSettings {
    bool ground = false;  // no effect on the decoders
    float latitude = 0;
    float longitude = 0;
    float range_airborne_nm = 0;
    float range_surface_nm = 0;
    float altitude = 0;
    unsigned int fixes_before_relative = 0;
    bool global_decoding_only = false;

    friend bool operator==(const DecoderSettings&, const DecoderSettings&) = default;
};

// Settings on their way from the feed-configuration thread to the processing thread, which
// owns the decoders and applies them between passes, never during a decode. Each post replaces
// one not yet taken: a set of settings is complete, so only the newest matters.
class DecoderSettingsMailbox {
public:
    void post(const DecoderSettings& settings);
    std::optional<DecoderSettings> take();

private:
    std::mutex m_mutex;
    std::optional<DecoderSettings> m_pending;
};

// The one the processing thread of the program reads.
extern DecoderSettingsMailbox g_decoder_settings;

// Sets both decoders: a reference position (with the ranges) unless latitude and longitude are
// both 0, which clears it; then the fix count and the global-only choice.
void apply_decoder_settings(const DecoderSettings& settings, kivo::libdecode::cModeS& mode_s,
                            kivo::libdecode::UATDecoder& uat);

}  // namespace kivo::decoder
