// The web interface's built-in static documents.

#pragma once

#include <cstdint>

// The web interface's static documents, built into the program and sent as stored.
namespace kivo::decoder::web_contents {

#define KIVO_WEB_DOCUMENT(name)       \
    const std::uint8_t* get_##name(); \
    std::uint32_t get_##name##_size();
#include <sbs1tcp/web/web_documents.def>
#undef KIVO_WEB_DOCUMENT

}  // namespace kivo::decoder::web_contents
