#pragma once

#include <string_view>

namespace kivo::decoder {

// Writes all of text to the descriptor, retrying short writes; false on an error.
bool write_all(int fd, std::string_view text);

}  // namespace kivo::decoder
