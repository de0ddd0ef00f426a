// Feeds arbitrary bytes to the Base64 decoder and encoder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "libcommon/util_encoding.h"

// Any text decodes without reading past it, and encoding round-trips.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string decoded = util::base64_decode(data, static_cast<unsigned int>(size));
    if (decoded.size() > size) {
        std::abort();
    }
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string encoded = util::base64_encode(bytes);
    if (util::base64_decode(encoded.data(), static_cast<unsigned int>(encoded.size())) != bytes) {
        std::abort();
    }
    return 0;
}
