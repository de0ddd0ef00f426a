// What makes a request head one that two readers could take two ways.

#pragma once

#include <string_view>

namespace libcommon_impl {

// Whether `bytes` hold a byte that breaks the head's line framing: a NUL, a CR not followed by
// LF, or an LF that no CR comes before. A CR that ends `bytes` waits for what follows it.
bool has_bad_byte(std::string_view bytes);

// Whether a complete head, from its request line to before its empty line, holds a line that
// begins with a blank (a folded line), a field name with a blank before its colon, or more than
// one Host line. Its lines end in CR LF, as has_bad_byte has made sure.
bool head_reads_two_ways(std::string_view head);

}  // namespace libcommon_impl
