// Feeds arbitrary bytes to the zlib decompression as a stream.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "libcommon/util_inflate.h"

// The first two bytes choose the output size, the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const unsigned int out_size = (unsigned{data[0]} << 8 | data[1]) * 4;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 2, size - 2));
    std::vector<unsigned char> out(out_size);
    unsigned int length = 0;
    util::zlib_inflate(in, out.data(), out_size, &length);
    if (length > out_size) {
        std::abort();
    }
    return 0;
}
