// Converts an aircraft record into the legacy feed's payload, aged on the program clock.

#pragma once

#include <cstdint>
#include <functional>

#include <kivo/proto/kivo.pb.h>

#include "libdecode/aircraft.h"

namespace kivo::decoder {

// The program's time in nanoseconds since the epoch. Receive times are stamped from the
// program's clock, so values are aged against it too: on a board without a real-time clock the
// system clock can be days off, and comparing against it would silently drop every value.
using ProgramClockNs = std::function<std::int64_t()>;

// The process's program clock (timekeeping::SystemTimeKeeper).
std::int64_t program_clock_ns();

}  // namespace kivo::decoder

// Which mask picks the AC fields: the feed passes ValidFields; any other value takes the
// fields that the frame just decoded set.
enum class ProtoConversionFlags : std::uint32_t {
    ValidFields = 0,
    UpdatedFields = 1,
};

// One aircraft record as one legacy feed payload: an AC with the values that are known and
// fresh (and, for repeatedly measured values, confirmed by several recent samples), and the
// EMS that fill_EMS_from_sAircraft gives. Keeps no state and never changes the record.
kivo::proto::AC_KIVO_RECEIVER_FRAME_PAYLOAD network_utils_convert_sAircraftToProtoPayload(
    const kivo::libdecode::sAircraft& aircraft, ProtoConversionFlags flags,
    const kivo::decoder::ProgramClockNs& now = kivo::decoder::program_clock_ns);
// The same built into `payload`, which is cleared first: an object used before keeps its
// allocations, so the processing thread converts without allocating per frame.
void network_utils_convert_sAircraftToProtoPayload(
    const kivo::libdecode::sAircraft& aircraft, ProtoConversionFlags flags,
    kivo::proto::AC_KIVO_RECEIVER_FRAME_PAYLOAD& payload,
    const kivo::decoder::ProgramClockNs& now = kivo::decoder::program_clock_ns);

namespace kivo::proto {

// Sets the EMS fields whose values the record holds fresh; never clears a field.
void fill_EMS_from_sAircraft(
    const kivo::libdecode::sAircraft& aircraft, EMS& ems,
    const kivo::decoder::ProgramClockNs& now = kivo::decoder::program_clock_ns);

}  // namespace kivo::proto
