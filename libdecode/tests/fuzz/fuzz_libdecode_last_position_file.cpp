// Feeds arbitrary bytes to the last-position file parser, with a valid and an unset clock.

#include <cstddef>
#include <cstdint>
#include <span>

#include "libdecode/last_position_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kivo::libdecode;
    const std::span<const std::uint8_t> bytes(data, size);
    for (const bool valid : {true, false}) {
        LastPositionMap map;
        last_position_file::parse(bytes, {1'750'000'000, valid}, map);
        (void)last_position_file::serialise(map, {1'750'000'000, valid});
    }
    return 0;
}
