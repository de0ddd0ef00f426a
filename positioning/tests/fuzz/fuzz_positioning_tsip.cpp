// Any byte stream frames and decodes without reading past a packet.
#include <cstddef>
#include <cstdint>

#include <positioning/positioning_tsip_decoder.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kivo::positioning::PositioningTsipDecoder decoder;
    decoder.add_time_listener([](tm*) {});
    for (std::size_t i = 0; i < size; ++i) {
        decoder.process_byte(data[i]);
    }
    // The same bytes as one packet body, past the framing.
    decoder.process_tsip({data, size});
    (void)decoder.get_status_as_string(';');
    (void)decoder.is_time_valid();
    return 0;
}
