#pragma once

namespace kivo::decoder {

// The logo and the start-up banner on standard output.
void print_logo();
void print_banner();

}  // namespace kivo::decoder
