// The reader's table of receiver types: which driver each one gets and how it is connected.

#include <sbs1tcp/receiver/receiver_policy.h>

#include <cstdio>
#include <memory>

#include <libcommon/dns_resolve.h>
#include <libcommon/options.h>
#include <positioning/jetvision_positioning_decoder.h>
#include <sbs1tcp/receiver/beast_base.h>
#include <sbs1tcp/receiver/sbs1_driver.h>
#include <sbs1tcp/servers/local_servers.h>
#include <timekeeping/gps_time_supervisor.h>

namespace kivo::decoder {
namespace {

using kivo::libcommon::Clock;
using kivo::libcommon::StopSignal;
using kivo::positioning::JetvisionPositioningDecoder;
using kivo::sbs1tcp::ReadingContext;

// Maps each receiver type to the functions that make and connect its driver, an optional radio-off
// step and a display name, all held in one constant table. A caller finds the row with
// receiver_policy, builds the driver with the row's maker and passes that driver to the same row's
// connect function. The connect functions downcast without a check, so a driver may only go to
// functions of the row that made it. The port, the raw-server switch and the Beast configuration
// are globals read while connecting, so a change to them takes effect at the next connect.
constexpr long kSelectMicroseconds = 100000;

// Affects log text only; every value other than kSbs3 shows as 1.
char sbs_digit() {
    return g_sbs1_type.load() == kSbs3 ? '3' : '1';
}

// The driver keeps the address of `stop`, so the signal must outlive it.
std::unique_ptr<ReceiverDriverInterface> make_sbs1_tcp(const StopSignal& stop, const Clock&) {
    return make_sbs1_driver(ReceiverType::Sbs1Tcp, &stop);
}

std::unique_ptr<ReceiverDriverInterface> make_sbs1_usb(const StopSignal& stop, const Clock&) {
    return make_sbs1_driver(ReceiverType::Sbs1Usb, &stop);
}

std::unique_ptr<ReceiverDriverInterface> make_beast(const StopSignal& stop, const Clock& clock) {
    return std::make_unique<BeastBase>("", BeastBase::Dependencies{.stop = &stop, .clock = &clock});
}

std::unique_ptr<ReceiverDriverInterface> make_micro_adsb(const StopSignal& stop,
                                                         const Clock& clock) {
    return std::make_unique<BeastBase>("#43-02-\r",
                                       BeastBase::Dependencies{.stop = &stop, .clock = &clock});
}

int connect_sbs1_tcp(ReceiverDriverInterface& driver, const ReceiverConnect& how) {
    const util::ResolvedAddress address = util::host2ip(how.connection, 0, &how.stop);
    // Family 0 is how a failed lookup shows; the driver is then left untouched, with any earlier
    // connection still in place.
    if (address.family == 0) {
        std::printf("[reader][e]Could not resolve %s\n", how.connection.c_str());
        return -1;
    }
    const unsigned short port = g_sbs1_port.load();
    std::printf("[reader][i]Connecting to SBS%c receiver on %s:%d\n", sbs_digit(),
                address.address.c_str(), port);
    auto& tcp = static_cast<cSBS1Tcp&>(driver);
    // Gives each read a limit of 100000 / 1000 = 100 ms. It has to be set before the reader starts
    // asking for messages, since the driver passes a wait only once this is on.
    tcp.useselect(true, 0, kSelectMicroseconds);
    return tcp.connect(address, port);
}

int connect_sbs1_usb(ReceiverDriverInterface& driver, const ReceiverConnect& how) {
    std::printf("[reader][i]Connecting to SBS%c receiver via USB (%s)\n", sbs_digit(),
                how.connection.c_str());
    return static_cast<cSBS1&>(driver).connect(how.connection.c_str());
}

void radio_off(ReceiverDriverInterface& driver) {
    // The send result is dropped, but a failed write still leaves its mark by clearing the
    // driver's connected flag.
    util_disable_radio(&static_cast<cSBS1&>(driver));
}

// Raw-data clients are served on the reader thread, each frame handed straight from the driver
// to the raw server.
void install_raw_relay(BeastBase& beast) {
    if (g_start_raw_server.load()) {
        beast.set_raw_callback(&network_send_raw_data);
    }
}

// The GPS time supervisor makes a new decoder each time it starts, so it is looked up for
// every record.
std::shared_ptr<JetvisionPositioningDecoder> jetvision(const ReadingContext& reading) {
    // The supervisor's decoder wins whenever a supervisor exists; the fixed decoder serves only
    // without one. The shared pointer keeps the decoder alive for the caller even if the
    // supervisor replaces it meanwhile, and is null when the decoder is of another kind.
    auto decoder = reading.gps_supervisor != nullptr ? reading.gps_supervisor->decoder()
                                                     : reading.positioning_decoder;
    return std::dynamic_pointer_cast<JetvisionPositioningDecoder>(decoder);
}

// Both callbacks hold `reading` by reference, so the context must live as long as the driver can
// still call them.
void install_radarcape_callbacks(BeastBase& beast, const ReadingContext& reading) {
    beast.set_status_callback(
        [&reading](std::int64_t seconds_of_day, const radarcape_status_info_t& status) {
            if (const auto decoder = jetvision(reading)) {
                decoder->update_gps_status(status.flags_bit0 == 1, status.flags_bit3 == 1,
                                           status.flags_bits12 == 2, status.status);
                decoder->update_time_of_day(static_cast<unsigned>(seconds_of_day));
            }
        });
    beast.set_gps_callback([&reading](const beast_gps_info_t& gps) {
        const float lat = gps.latitude();
        const float lon = gps.longitude();
        const float alt = gps.altitude_feet();
        // Positions outside these ranges never reach the decoder. Latitude 90 and longitude 180
        // still pass, while altitudes of exactly -100 or 15000 feet do not; the negated form also
        // turns away an altitude that is NaN.
        if (lat < -90 || lat > 90 || lon < -180 || lon > 180 || !(alt > -100 && alt < 15000)) {
            return;
        }
        if (const auto decoder = jetvision(reading)) {
            decoder->update_gps_info(lat, lon, alt);
        }
    });
}

// All settings and callbacks are put in place before the final connect, so they already hold for
// the first record that arrives.
int connect_beast(ReceiverDriverInterface& driver, const ReceiverConnect& how) {
    auto& beast = static_cast<BeastBase&>(driver);
    beast.setConfigString(g_beast_config.c_str());
    if (how.reading.own_hardware) {
        beast.toggle_poison(how.reduce_resolution);
        beast.set_parity_check(false);
    }
    if (how.reading.receiver_gps) {
        install_radarcape_callbacks(beast, how.reading);
    }
    // Only the presence of the option counts, not its value.
    beast.set_force_local_time(libcommon_impl::lc_arg("force-local-time") != nullptr);
    std::printf("[reader][i]Connecting to %s receiver via (%s)\n", how.name.c_str(),
                how.connection.c_str());
    beast.useselect(true, 0, kSelectMicroseconds);
    install_raw_relay(beast);
    return beast.connect(how.connection.c_str());
}

// Shares the raw relay with connect_beast but applies none of its other settings.
int connect_micro_adsb(ReceiverDriverInterface& driver, const ReceiverConnect& how) {
    auto& beast = static_cast<BeastBase&>(driver);
    install_raw_relay(beast);
    std::printf("[reader][i]Connecting to microADSB receiver via (%s)\n", how.connection.c_str());
    return beast.connect(how.connection.c_str());
}

struct Row {
    ReceiverType type;
    ReceiverPolicy policy;
};

// A null radio-off entry means the type has no such step. A null name, as for BeastAvr, makes
// receiver_display_name fall back to the configured type text.
constexpr Row kRows[] = {
    {ReceiverType::Sbs1Tcp, {&make_sbs1_tcp, &connect_sbs1_tcp, &radio_off, "SBSX-TCP"}},
    {ReceiverType::Sbs1Usb, {&make_sbs1_usb, &connect_sbs1_usb, &radio_off, "SBSX-USB"}},
    {ReceiverType::BeastAvr, {&make_beast, &connect_beast, nullptr, nullptr, true}},
    {ReceiverType::Radarcape, {&make_beast, &connect_beast, nullptr, "Radarcape", true}},
    {ReceiverType::MicroAdsb, {&make_micro_adsb, &connect_micro_adsb, nullptr, "microADSB"}},
};

}  // namespace

// The result points into the constant table, so it stays valid for the whole run and must not be
// freed. A type without a row gives null.
const ReceiverPolicy* receiver_policy(ReceiverType type) {
    for (const Row& row : kRows) {
        if (row.type == type) {
            return &row.policy;
        }
    }
    return nullptr;
}

std::string receiver_display_name(const ReceiverPolicy& policy) {
    if (policy.display_name != nullptr) {
        return policy.display_name;
    }
    return g_receiver_type_str.empty() ? "unknown" : g_receiver_type_str;
}

}  // namespace kivo::decoder
