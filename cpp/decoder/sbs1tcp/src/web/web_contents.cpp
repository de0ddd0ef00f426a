// The built-in static documents of the web interface.

#include <sbs1tcp/web/web_contents.h>

#include <cstddef>

// The bytes come from generated sources, one per document.
namespace kivo::decoder::web_contents::embedded {
#define KIVO_WEB_DOCUMENT(name)             \
    extern const std::uint8_t name##Data[]; \
    extern const std::size_t name##Size;
#include <sbs1tcp/web/web_documents.def>
#undef KIVO_WEB_DOCUMENT
}  // namespace kivo::decoder::web_contents::embedded

namespace kivo::decoder::web_contents {

#define KIVO_WEB_DOCUMENT(name)                                  \
    const std::uint8_t* get_##name() {                           \
        return embedded::name##Data;                             \
    }                                                            \
    std::uint32_t get_##name##_size() {                          \
        return static_cast<std::uint32_t>(embedded::name##Size); \
    }
#include <sbs1tcp/web/web_documents.def>
#undef KIVO_WEB_DOCUMENT

}  // namespace kivo::decoder::web_contents
