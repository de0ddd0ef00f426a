// kivofeed-raw-print: prints the frames of raw recordings (raw_*.zstd files).

#include <fstream>
#include <iostream>

#include "sbs1tcp/raw_format/raw_print.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " RECORDING...\n"
                  << "Prints each frame of the recordings: timestamp in seconds, frame in hex.\n";
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::cerr << argv[i] << ": cannot open\n";
            return 1;
        }
        if (kivo::decoder::raw_writer::print_recording(argv[i], in, std::cout, std::cerr) != 0) {
            return 1;
        }
    }
    return 0;
}
