// Fuzzes the receiver driver with Beast binary input.

#include "receiver_input_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    receiver_fuzz::silence_log_lines();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    receiver_fuzz::run(data, size, kivo::decoder::BeastBase::InputFormat::beast);
    return 0;
}
