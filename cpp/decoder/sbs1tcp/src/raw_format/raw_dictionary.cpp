// Unpacks the built-in compression dictionary for the raw chunks.

#include "sbs1tcp/raw_format/raw_dictionary.h"

#include <cstdint>

#include "sbs1tcp/raw_format/zstd_codec.h"

namespace kivo::decoder::raw_dictionary {

// Generated at build time from raw_dictionary.zst, which tools/raw_dictionary trains.
extern const std::uint8_t gdictionary_1k3Data[];
extern const std::size_t gdictionary_1k3Size;

std::span<const std::byte> built_in_blob() {
    return std::as_bytes(std::span(gdictionary_1k3Data, gdictionary_1k3Size));
}

std::vector<std::byte> Dictionary() {
    return zstd::ZSTDDecompressor::decompress_without_dict(built_in_blob(), kDictionarySize);
}

}  // namespace kivo::decoder::raw_dictionary
