// The embedded HTTP server's replies: canned errors, echoes, files, documents and redirects.

#include "libcommon/http_reply.h"

#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "http_answer.h"

using libcommon_impl::Answer;
using libcommon_impl::AnswerBuilder;

namespace {

// Appends behind what the answer already holds, so a header has to be added before its body. The
// bytes are copied, and the result is the size of this piece alone, not of the whole answer.
int add(Answer& answer, const void* data, std::size_t size) {
    answer.bytes.append(static_cast<const char*>(data), size);
    return static_cast<int>(size);
}

// `status` is the full status line without its line end, since the format adds CR LF after it.
// Content-Length is counted from `body`: "BAD REQUEST :>" gives 14. Header and body are added in
// one piece, so the result counts both.
int canned(Answer& answer, std::string_view status, std::string_view body) {
    const std::string reply = fmt::format("{}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                          status, body.size(), body);
    return add(answer, reply.data(), reply.size());
}

// Sized to what it holds: a header cut short would lose its end and the empty line.
template <typename... Args>
int add_header(Answer& answer, fmt::format_string<Args...> format, Args&&... args) {
    const std::string header = fmt::format(format, std::forward<Args>(args)...);
    return add(answer, header.data(), header.size());
}

// A value holding CR or LF would let its text add header lines.
bool breaks_header(const char* value) {
    // The search runs to the terminating NUL, so `value` must be a non-null C string. An empty one
    // passes.
    return std::strpbrk(value, "\r\n") != nullptr;
}

// Each line in `extra_headers` must end in CR LF, because "Connection" follows it directly; an
// empty view adds nothing.
int send_file(Answer& answer, const void* data, int length, const char* content_type,
              std::string_view extra_headers) {
    // Checked before anything is appended, so the 500 reply is not preceded by half a 200 header.
    if (breaks_header(content_type)) {
        return http_500_internal_server_error(answer);
    }
    // A negative length means an empty body here: -1 gives "Content-Length: 0" and no byte of
    // `data` is read.
    const std::size_t size = length < 0 ? 0 : static_cast<std::size_t>(length);
    add_header(answer,
               "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: "
               "{}\r\n{}Connection: close\r\n\r\n",
               content_type, size, extra_headers);
    // The result counts only the body, so 0 stands for an empty file and not for a failure.
    return add(answer, data, size);
}

// The owner's callbacks reach their answer through the socket they were called with.
template <typename Reply>
int built_for(int socket, Reply reply) {
    // When no answer is being built for the socket, `reply` is not called and the caller gets -1,
    // which no reply made here returns for an empty body.
    Answer* answer = AnswerBuilder::of(socket);
    return answer == nullptr ? -1 : reply(*answer);
}

}  // namespace

// Only hands the action over to the answer; it is not run here.
void http_after_reply(Answer& answer, std::function<void()> action) {
    answer.attach(std::move(action));
}

int http_400_bad_request(Answer& answer) {
    return canned(answer, "HTTP/1.1 400 Bad Request", "BAD REQUEST :>");
}
int http_403_forbidden(Answer& answer) {
    return canned(answer, "HTTP/1.1 403 Forbidden", "FORBIDDEN :>");
}
int http_404_not_found(Answer& answer) {
    return canned(answer, "HTTP/1.1 404 Not Found", "NOT FOUND :>");
}
int http_500_internal_server_error(Answer& answer) {
    return canned(answer, "HTTP/1.1 500 Internal Server Error", "Oops :/");
}
int http_501_not_implemented(Answer& answer) {
    return canned(answer, "HTTP/1.1 501 Not Implemented", "NOT IMPLEMENTED :(");
}
int http_503_service_unavailable(Answer& answer) {
    // The status line carries the reply's own header lines.
    return canned(answer,
                  "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nRetry-After: 1",
                  "Busy\n");
}
int http_505_version_not_supported(Answer& answer) {
    return canned(answer, "HTTP/1.1 505 HTTP Version Not Supported", "VERSION NOT SUPPORTED :(");
}

// A negative length makes `text` a C string to be measured: "abc" with -1 sends 3 bytes. A length
// of 0 sends an empty body, and a positive one may take in NUL bytes.
int http_200_echo(Answer& answer, const char* text, int length) {
    const std::size_t size = length < 0 ? std::strlen(text) : static_cast<std::size_t>(length);
    return http_200_echo(answer, std::string_view(text, size));
}

// The text needs no check for CR or LF, as it stands behind the empty line that ends the header.
// The result is the body's size.
int http_200_echo(Answer& answer, std::string_view text) {
    add_header(answer,
               "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
               "{}\r\nConnection: close\r\n\r\n",
               text.size());
    return add(answer, text.data(), text.size());
}

int http_200_file(Answer& answer, const void* data, int length, const char* content_type) {
    return send_file(answer, data, length, content_type, "");
}

// The added lines keep browsers from showing the document inside a frame and caches from storing
// it.
int http_200_document(Answer& answer, const void* data, int length, const char* content_type) {
    return send_file(answer, data, length, content_type,
                     "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors "
                     "'none'\r\nCache-Control: no-store\r\n");
}

// The location is written as given, without escaping; one with CR or LF turns the reply into a
// 500. There is no body, so the result is the header's size.
int http_302_redirect(Answer& answer, const char* location) {
    if (breaks_header(location)) {
        return http_500_internal_server_error(answer);
    }
    return add_header(answer,
                      "HTTP/1.1 302 Found\r\nContent-Type: text/plain\r\nContent-Length: "
                      "0\r\nLocation: {}\r\nConnection: close\r\n\r\n",
                      location);
}

void http_after_reply(int socket, std::function<void()> action) {
    if (Answer* answer = AnswerBuilder::of(socket)) {
        http_after_reply(*answer, std::move(action));
        return;
    }
    // With no answer to attach to, the action runs at once in the caller rather than being lost,
    // so it must hold something callable.
    action();
}

// The lambda picks the overload taking an Answer; the bare function name would be ambiguous as a
// template argument. The other socket overloads work the same way.
int http_400_bad_request(int socket) {
    return built_for(socket, [](Answer& answer) { return http_400_bad_request(answer); });
}
int http_403_forbidden(int socket) {
    return built_for(socket, [](Answer& answer) { return http_403_forbidden(answer); });
}
int http_404_not_found(int socket) {
    return built_for(socket, [](Answer& answer) { return http_404_not_found(answer); });
}
int http_500_internal_server_error(int socket) {
    return built_for(socket, [](Answer& answer) { return http_500_internal_server_error(answer); });
}
int http_501_not_implemented(int socket) {
    return built_for(socket, [](Answer& answer) { return http_501_not_implemented(answer); });
}
int http_503_service_unavailable(int socket) {
    return built_for(socket, [](Answer& answer) { return http_503_service_unavailable(answer); });
}
int http_505_version_not_supported(int socket) {
    return built_for(socket, [](Answer& answer) { return http_505_version_not_supported(answer); });
}
// Capturing by reference is enough, because built_for calls the lambda before it returns.
int http_200_echo(int socket, const char* text, int length) {
    return built_for(socket, [&](Answer& answer) { return http_200_echo(answer, text, length); });
}
int http_200_echo(int socket, std::string_view text) {
    return built_for(socket, [&](Answer& answer) { return http_200_echo(answer, text); });
}
int http_200_file(int socket, const void* data, int length, const char* content_type) {
    return built_for(
        socket, [&](Answer& answer) { return http_200_file(answer, data, length, content_type); });
}
int http_302_redirect(int socket, const char* location) {
    return built_for(socket, [&](Answer& answer) { return http_302_redirect(answer, location); });
}
int http_200_document(int socket, const void* data, int length, const char* content_type) {
    return built_for(socket, [&](Answer& answer) {
        return http_200_document(answer, data, length, content_type);
    });
}
