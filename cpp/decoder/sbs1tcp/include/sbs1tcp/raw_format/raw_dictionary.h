// The one compression dictionary every raw chunk producer and consumer must share.

#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kivo::decoder::raw_dictionary {

// Every producer and consumer of raw frame chunks must use this one dictionary: the chunks
// carry no dictionary id, so a different one silently garbles them.
inline constexpr std::size_t kDictionarySize = 112640;

// The zstd dictionary (zstd's own format, magic 0xEC30A437 first), decompressed afresh from
// the built-in blob at each call; empty when the blob is damaged.
std::vector<std::byte> Dictionary();

// The built-in blob: one zstd frame that records its content size and checksum.
std::span<const std::byte> built_in_blob();

}  // namespace kivo::decoder::raw_dictionary
