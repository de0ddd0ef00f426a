// Fuzzes the raw format reader with chunks from a file or a datagram.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sbs1tcp/raw_format/raw_reader.h"

// Chunks from a file or a datagram: any bytes must be read or refused, never overrun.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kivo::decoder::raw_writer;
    static RawReader reader;
    std::span<const std::uint8_t> bytes(data, size);
    RawChunk chunk;
    while (!bytes.empty()) {
        std::size_t consumed = 0;
        if (reader.read(bytes, chunk, consumed) != RawReadStatus::Ok) {
            break;
        }
        if (consumed == 0 || consumed > bytes.size() || chunk.frames.size() != chunk.header.count) {
            std::abort();
        }
        bytes = bytes.subspan(consumed);
    }
    return 0;
}
