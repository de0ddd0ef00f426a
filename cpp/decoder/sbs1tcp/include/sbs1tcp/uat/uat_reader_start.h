// Starts and stops the UAT reader for the receiver types it serves.

#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <sbs1tcp/settings/receiver_globals.h>
#include <sbs1tcp/uat/uat_reader.h>

namespace kivo::decoder {

inline constexpr std::uint16_t kDefaultUATPort = 10978;

// The receiver types that the UAT reader serves in place of the reader thread.
bool is_uat_receiver_type(ReceiverType type);

// Start-up's reader step for the UAT receiver types: the UAT reader on the port of the option
// `uat-port`, over TCP for UatTcp and UDP for UatUdp, with the program's clock and the status
// monitor, started. Null, and nothing started, for every other type.
std::unique_ptr<UATReader> start_uat_reader(ReceiverType type, UATReader::Push push,
                                            UATReader::Dependencies dependencies = {});

template <unsigned N>
std::unique_ptr<UATReader> start_uat_reader(ReceiverType type,
                                            cring<UATReader::RingElement, N>& ring,
                                            UATReader::Dependencies dependencies = {}) {
    return start_uat_reader(type, UATReader::push_into(ring), std::move(dependencies));
}

// The orderly stop's: stops the reader and releases it; nothing when there is none.
void stop_uat_reader(std::unique_ptr<UATReader>& reader);

}  // namespace kivo::decoder
