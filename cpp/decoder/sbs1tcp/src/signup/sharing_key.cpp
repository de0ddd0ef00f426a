// Checks the shape of a sharing key.

#include <sbs1tcp/signup/sharing_key.h>

#include <algorithm>

namespace kivo::decoder {
namespace {

bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool is_sharing_key(std::string_view value) {
    return value.size() == 16 && std::all_of(value.begin(), value.end(), is_alnum);
}

}  // namespace kivo::decoder
