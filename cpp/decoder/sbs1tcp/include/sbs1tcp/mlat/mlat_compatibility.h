// Whether and how the receiver's timestamps can serve multilateration.

#pragma once

#include <cstdint>

namespace kivo::decoder {

// Whether the receiver's timestamps serve MLAT, as the configuration step and the reader learn
// it: 0 not yet known, 1 not usable, every other value usable (it names the timestamp kind).
enum class eMLATcompatibility : std::uint8_t {
    Unknown = 0,
    Incompatible = 1,
    // Two receiver timestamp kinds (13 and 12) that no driver writes, known for MLAT all the same.
    TimestampKind13 = 2,
    TimestampKind12 = 3,
    BeastCounter = 4,           // a Beast 12 MHz counter, read from anything but a child process
    BeastCounterFromChild = 5,  // a Beast 12 MHz counter, read from a child decoder process
    GpsNanoseconds = 6,         // GPS-disciplined nanosecond timestamps (Radarcape-class hardware)
};

}  // namespace kivo::decoder
