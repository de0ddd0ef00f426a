// What makes a request head one the server refuses: a head that two readers could take two ways,
// one that breaks the grammar of a request, or one that announces a body.

#pragma once

#include <string_view>

namespace libcommon_impl {

// Field names and schemes compare without regard to case.
bool iequals(std::string_view a, std::string_view b);
// A field value without the blanks (SP, HTAB) around it.
std::string_view trim_blanks(std::string_view text);

// Whether `bytes` hold a byte that breaks the head's line framing: a NUL, a CR not followed by
// LF, or an LF that no CR comes before. A CR that ends `bytes` waits for what follows it.
bool has_bad_byte(std::string_view bytes);

enum class HeadVerdict {
    acceptable,
    bad_request,            // 400
    version_not_supported,  // 505
};

// Judges a complete head, from its request line to before its empty line, whose lines end in
// CR LF (as has_bad_byte has made sure). A bad request: a request line of other than three
// fields between single spaces, an empty target, a target holding a control byte, DEL or a byte
// 0x80 and up, a target of a scheme other than http or an http target without a host, a third
// field that is no HTTP version; a header line that begins with a blank (a folded line), has no
// colon, a name that is no token or a value with a control character other than HTAB; more than
// one Host line; a body announced (Transfer-Encoding, a Content-Length other than 0, or more than
// one Content-Length), since no route reads one and its bytes would otherwise be read as the
// next request. A version other than 1.0 and 1.1 is not supported.
HeadVerdict judge_head(std::string_view head);

}  // namespace libcommon_impl
