// Recognises the shape of a sharing key.

#pragma once

#include <string_view>

namespace kivo::decoder {

// Whether the text has the form of a sharing key: 16 letters or digits.
bool is_sharing_key(std::string_view value);

}  // namespace kivo::decoder
