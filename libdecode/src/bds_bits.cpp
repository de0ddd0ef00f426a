// The character sets that Comm-B text fields are written in.

#include "bds_bits.h"

#include <string_view>

namespace kivo::libdecode::bds_detail {
namespace {

constexpr std::string_view kIdentificationChars =
    "#ABCDEFGHIJKLMNOPQRSTUVWXYZ#####_###############0123456789######";
// As above, except that codes 0 and 45 are hyphens.
constexpr std::string_view kRegistrationChars =
    "-ABCDEFGHIJKLMNOPQRSTUVWXYZ#####_############-##0123456789######";
static_assert(kIdentificationChars.size() == 64 && kRegistrationChars.size() == 64);

constexpr char kSpace = '_';

}  // namespace

void append_chars(const MbBits& bits, unsigned first_bit, unsigned count, CharSet set,
                  std::string& out) {
    const std::string_view chars =
        set == CharSet::identification ? kIdentificationChars : kRegistrationChars;
    for (unsigned i = 0; i < count; ++i) {
        const char c = chars[char_code(bits, first_bit + 6 * i)];
        if (c != kSpace) {
            out.push_back(c);
        }
    }
}

}  // namespace kivo::libdecode::bds_detail
