// The logo and start-up banner the daemon prints when it starts.

#pragma once

namespace kivo::decoder {

// The logo and the start-up banner on standard output.
void print_logo();
void print_banner();

}  // namespace kivo::decoder
