/*
 * Answers every request for an SBS-1 driver with a logged error and a null pointer, whatever the
 * type.
 */
#include <cstdio>

#include <sbs1tcp/reader_driver.h>

namespace kivo::decoder {

std::unique_ptr<ReaderDriver> make_sbs1_driver(ReceiverType type) {
    std::printf("[reader][e]No SBS-1 driver in this build (receiver type %d)\n",
                static_cast<int>(type));
    return nullptr;
}

}  // namespace kivo::decoder
