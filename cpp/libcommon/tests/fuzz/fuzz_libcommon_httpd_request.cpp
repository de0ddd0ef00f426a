// The embedded HTTP server's parsing of what a peer sends: request scan, request line, headers
// and query variables.
#include <libcommon/chttpserver.h>
#include <libcommon/http_request.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace libcommon_impl;
    if (size > kMaxRequestBytes) {
        return 0;
    }
    const std::string_view received(reinterpret_cast<const char*>(data), size);
    const ScanResult scan = scan_request(received);
    const bool complete = scan.state == RequestScan::complete;
    // Fuzz the line parser also on texts the scan would not pass.
    std::string text(received.substr(
        scan.start, complete ? scan.header_end - scan.start : received.size() - scan.start));
    // The handler reads a passed head as a C string: it must hold no NUL to end it early.
    if (complete && text.find('\0') != std::string::npos) {
        __builtin_trap();
    }
    HTTP_REQUEST_TYPE method = HTTP_REQUEST_TYPE::OTHER;
    const char* path = nullptr;
    char* query = nullptr;
    char* headers = nullptr;
    if (http_parse_request(text.data(), method, &path, &query, &headers) != 0) {
        return 0;
    }
    find_header(headers, "Host");
    wants_keep_alive(headers);
    if (query != nullptr) {
        char buffer[kQueryBufferBytes];
        const char* variables[kMaxVariables + 1] = {};
        const int count = http_query_variables(query, buffer, variables);
        std::map<std::string, std::string> out;
        if (count > 0) {
            chttpserver::parse_variables(variables, count, out);
        }
    }
    chttpserver::url_decode(path);
    return 0;
}
