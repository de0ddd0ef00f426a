// Adapts the Beast/AVR driver to the reader thread's connect form.

#include <cstdio>
#include <memory>

#include <libcommon/options.h>
#include <positioning/jetvision_positioning_decoder.h>
#include <sbs1tcp/reader_thread.h>
#include <sbs1tcp/receiver/beast_base.h>

namespace kivo::decoder {

namespace {

using kivo::positioning::JetvisionPositioningDecoder;

// In microseconds, so 100000 is a tenth of a second.
constexpr long kSelectMicroseconds = 100000;

// The Beast/AVR driver of receiver types 5 (Beast, AVR, DVB-T), 6 (Radarcape and the program's
// own hardware) and 7 (microADSB).
class BeastReaderDriver final : public ReaderDriver {
public:
    // `reading`, `seams` and `stop` are kept by reference or address, so they must outlive this
    // object. A microADSB gets its configuration string here and keeps it; the other types start
    // with an empty one that connect() replaces with `g_beast_config`. The resolution option is
    // read once, at construction, so reconnecting does not pick up a change.
    BeastReaderDriver(ReceiverType type, kivo::sbs1tcp::ReadingContext& reading,
                      const ReaderDependencies& seams, const kivo::libcommon::StopSignal& stop)
        : m_type(type),
          m_reading(reading),
          m_seams(seams),
          m_driver(type == ReceiverType::MicroAdsb ? "#43-02-\r" : "",
                   BeastBase::Dependencies{.stop = &stop}),
          m_reduce_resolution(
              libcommon_impl::lc_arg_bool("reduce-timestamp-resolution", true, true)) {}

    ReceiverDriverInterface& driver() override { return m_driver; }

    std::string display_name() const override {
        switch (m_type) {
            case ReceiverType::Radarcape:
                return "Radarcape";
            case ReceiverType::MicroAdsb:
                return "microADSB";
            default:
                return g_receiver_type_str.empty() ? "unknown" : g_receiver_type_str;
        }
    }

    // Settings and callbacks go onto the driver before its own connect runs. The microADSB branch
    // returns early: it takes the raw callback but neither `g_beast_config`, which would replace
    // the string from the constructor, nor the GPS callbacks.
    int connect(const std::string& connection) override {
        if (m_type == ReceiverType::MicroAdsb) {
            install_raw_callback();
            std::printf("[reader][i]Connecting to microADSB receiver via (%s)\n",
                        connection.c_str());
            return m_driver.connect(connection.c_str());
        }
        m_driver.setConfigString(g_beast_config.c_str());
        // The program's own hardware needs both settings; other Beast and AVR receivers keep the
        // driver's defaults.
        if (m_reading.own_hardware) {
            m_driver.toggle_poison(m_reduce_resolution);
            m_driver.set_parity_check(false);
        }
        if (m_reading.receiver_gps) {
            install_radarcape_callbacks();
        }
        // The option's presence decides, not its value.
        m_driver.set_force_local_time(libcommon_impl::lc_arg("force-local-time") != nullptr);
        std::printf("[reader][i]Connecting to %s receiver via (%s)\n", display_name().c_str(),
                    connection.c_str());
        m_driver.useselect(true, 0, kSelectMicroseconds);
        install_raw_callback();
        return m_driver.connect(connection.c_str());
    }

private:
    // Without the raw server flag or a `send_raw` function the driver's callback is left as it
    // was. The flag is read at each connect, so it must be set before the first one.
    void install_raw_callback() {
        if (g_start_raw_server.load() && m_seams.send_raw) {
            m_driver.set_raw_callback(m_seams.send_raw);
        }
    }

    // The GPS time supervisor makes a new decoder each time it starts, so it is looked up for
    // every record.
    std::shared_ptr<JetvisionPositioningDecoder> jetvision() const {
        // When a supervisor exists its decoder is used even if that is null, with no fall-back to
        // `positioning_decoder`. The cast gives null for a missing decoder or one of another kind,
        // so callers must test the result. The returned shared pointer keeps the decoder alive
        // through the update even if the supervisor replaces it meanwhile.
        auto decoder = m_reading.gps_supervisor != nullptr ? m_reading.gps_supervisor->decoder()
                                                           : m_reading.positioning_decoder;
        return std::dynamic_pointer_cast<JetvisionPositioningDecoder>(decoder);
    }

    // Both callbacks capture `this` and are given to a driver that is a member of this object.
    // Records that arrive while there is no Jetvision decoder are dropped.
    void install_radarcape_callbacks() {
        m_driver.set_status_callback(
            [this](std::int64_t seconds_of_day, const radarcape_status_info_t& status) {
                if (const auto decoder = jetvision()) {
                    decoder->update_gps_status(status.flags_bit0 == 1, status.flags_bit3 == 1,
                                               status.flags_bits12 == 2, status.status);
                    decoder->update_time_of_day(static_cast<unsigned>(seconds_of_day));
                }
            });
        m_driver.set_gps_callback([this](const beast_gps_info_t& gps) {
            const float lat = gps.latitude();
            const float lon = gps.longitude();
            const float alt = gps.altitude_feet();
            // Latitude and longitude limits are inclusive, so 90 passes; the altitude limits in
            // feet are exclusive, so -100 and 15000 are dropped. Writing the altitude test as a
            // negated range also rejects NaN.
            if (lat < -90 || lat > 90 || lon < -180 || lon > 180 || !(alt > -100 && alt < 15000)) {
                return;
            }
            if (const auto decoder = jetvision()) {
                decoder->update_gps_info(lat, lon, alt);
            }
        });
    }

    ReceiverType m_type;
    kivo::sbs1tcp::ReadingContext& m_reading;
    const ReaderDependencies& m_seams;
    BeastBase m_driver;
    bool m_reduce_resolution;
};

}  // namespace

// Returns null for a type without a driver here, such as the UAT types, so the caller must check.
// The SBS-1 types use neither `reading` nor `seams`.
std::unique_ptr<ReaderDriver> make_reader_driver(ReceiverType type,
                                                 kivo::sbs1tcp::ReadingContext& reading,
                                                 const ReaderDependencies& seams,
                                                 const kivo::libcommon::StopSignal& stop) {
    switch (type) {
        case ReceiverType::Sbs1Tcp:
        case ReceiverType::Sbs1Usb:
            return make_sbs1_reader_driver(type, stop);
        case ReceiverType::BeastAvr:
        case ReceiverType::Radarcape:
        case ReceiverType::MicroAdsb:
            return std::make_unique<BeastReaderDriver>(type, reading, seams, stop);
        default:
            return nullptr;
    }
}

}  // namespace kivo::decoder
