// kivofeed-raw-print: prints the frames of raw recordings (raw_*.zstd files).

#include <iostream>

#include "sbs1tcp/raw_format/raw_print.h"

int main(int argc, char** argv) {
    return kivo::decoder::raw_writer::run_raw_print({argv, static_cast<std::size_t>(argc)},
                                                    std::cout, std::cerr);
}
