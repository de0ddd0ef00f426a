// The newest value of a record's histories, as the local outputs print them.

#pragma once

#include <cstddef>

#include <libdecode/sample_ring.h>

// The newest value of a record's histories and two-source values, as the local outputs print
// them: 0 while none was reported.
namespace kivo::decoder::output {

template <typename T, std::size_t N>
T latest(const kivo::libdecode::sSampleRing<T, N>& ring) {
    const auto* newest = ring.newest();
    return newest != nullptr ? newest->value : T{};
}

template <typename T>
T latest(const kivo::libdecode::sDualSourceValue<T>& value) {
    return value.latest.value_or(T{});
}

}  // namespace kivo::decoder::output
