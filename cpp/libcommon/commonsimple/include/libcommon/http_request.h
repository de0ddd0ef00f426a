#pragma once

// The embedded HTTP server's request parsing.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Request-level parsing of the embedded HTTP server. Pure functions over bytes a peer sent, so
// they can be tested and fuzzed without a socket.

enum class HTTP_REQUEST_TYPE : int { GET = 0, POST = 1, OTHER = 2 };

namespace libcommon_impl {

// What the bytes received so far on a connection amount to.
enum class RequestScan {
    incomplete,             // receive more
    complete,               // a GET request whose header block ends at `header_end`
    not_implemented,        // "POST ": answer 501
    refused,                // any other method: close without a reply
    bad_request,            // a GET head the server refuses: answer 400 and close
    version_not_supported,  // a GET head of another HTTP version: answer 505 and close
};

struct ScanResult {
    RequestScan state = RequestScan::incomplete;
    // Where the request line begins, after the empty lines that may come before it.
    std::size_t start = 0;
    // With complete, as offsets in the bytes received: the end of the request text before its
    // empty line, and the end of that CR LF CR LF (what follows belongs to the next request).
    std::size_t header_end = 0;
    std::size_t consumed = 0;
};

// Requests are at most this many bytes, empty line included.
inline constexpr std::size_t kMaxRequestBytes = 4096;
// The query's working copy, terminator included.
inline constexpr std::size_t kQueryBufferBytes = 2048;
inline constexpr int kMaxVariables = 63;

// The method is known once the bytes after `start` can no longer become "GET " or "POST ". A GET
// head with a NUL, a lone CR or an LF without its CR is a bad request as soon as that byte has
// arrived; otherwise it is judged as soon as its empty line has arrived, whatever its length.
ScanResult scan_request(std::string_view received);

// A request target as the server tells its forms apart.
struct RequestTarget {
    enum class Form {
        origin,    // a path from its "/"
        absolute,  // "http://", its authority, then its path
        invalid,   // a target of another scheme, or an http target without a host: 400
        other,     // left to the file handling, which refuses it
    };
    Form form = Form::other;
    std::string_view authority;  // with absolute: what the Host field would name
    // With origin and absolute: from the path's "/" to the target's end, "/" for an absolute
    // target without a path; a suffix of the target or a literal, so it ends where the target
    // ends.
    std::string_view path;
};
// `target` as the handler holds it, cut before its "?".
RequestTarget read_target(std::string_view target);

// The value of the first header line named `name` (case-insensitive) in a block of CR LF
// separated lines, without surrounding blanks; empty when absent.
std::optional<std::string_view> find_header(std::string_view headers, std::string_view name);

// Whether a Connection header asks for keep-alive (case-insensitive, any line of the block).
bool wants_keep_alive(std::string_view headers);

// Query to variables: copies `query` into `buffer` (kQueryBufferBytes), turning "+" into a blank
// and "&amp;" into "%26", splits it at "&" into at most kMaxVariables texts (the last keeps the
// rest) and percent-decodes each in place. `variables` needs kMaxVariables + 1 entries.
// Returns the count, or -1 when the working copy would not fit the buffer or a variable decodes
// to a NUL byte.
int http_query_variables(const char* query, char* buffer, const char** variables);

}  // namespace libcommon_impl

// Parses the request line of a NUL-terminated request text in place: cuts it at its first CR,
// points `headers` two bytes after it (at the empty end of a text without a CR: a request line
// alone), splits the line into exactly three fields and the target at its first "?" (`query` null
// without one). 0 for GET and POST, -1 otherwise.
int http_parse_request(char* text, HTTP_REQUEST_TYPE& method, const char** path, char** query,
                       char** headers);

// Percent-decodes a NUL-terminated text in place. False when it decodes to a NUL byte, which
// then ends the text.
bool http_postprocess_variable(char* text);
