// Any byte stream assembles and decodes safely; the input is also tried as the body of a
// sentence with its checksum made right, so the field handlers see every shape of field.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <positioning/positioning_nmea_decoder.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kivo::positioning::PositioningNmeaDecoder decoder;
    decoder.add_time_listener([](tm*) {});
    for (std::size_t i = 0; i < size; ++i) {
        decoder.process_byte(data[i]);
    }

    std::string body(reinterpret_cast<const char*>(data), size);
    unsigned checksum = 0;
    for (const char c : body) {
        checksum ^= static_cast<unsigned char>(c);
    }
    char tail[4];
    std::snprintf(tail, sizeof tail, "*%02X", checksum);
    std::string sentence = "$" + body + tail;
    decoder.process_nmea(sentence.data(), sentence.size());
    (void)decoder.get_status_as_string(';');
    return 0;
}
