// The embedded HTTP server's replies: canned errors, echoes, files, documents and redirects.

#include "libcommon/http_reply.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "http_answer.h"

namespace {

int canned(int socket, std::string_view status, std::string_view body) {
    const std::string reply = fmt::format("{}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                          status, body.size(), body);
    return libcommon_impl::send_all(socket, reply.data(), reply.size());
}

// Sized to what it holds: a header cut short would lose its end and the empty line.
template <typename... Args>
int send_header(int socket, fmt::format_string<Args...> format, Args&&... args) {
    const std::string header = fmt::format(format, std::forward<Args>(args)...);
    return libcommon_impl::send_all(socket, header.data(), header.size());
}

// A value holding CR or LF would let its text add header lines.
bool breaks_header(const char* value) {
    return std::strpbrk(value, "\r\n") != nullptr;
}

}  // namespace

namespace libcommon_impl {

int send_all(int socket, const void* data, std::size_t length) {
    const char* bytes = static_cast<const char*>(data);
    // A handler's answer is built here and written by the server as the client takes it.
    if (Answer* answer = AnswerBuilder::of(socket)) {
        answer->bytes.append(bytes, length);
        return static_cast<int>(length);
    }
    std::size_t sent = 0;
    while (sent < length) {
        const ssize_t done = ::send(socket, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return -1;
        }
        sent += static_cast<std::size_t>(done);
    }
    return static_cast<int>(sent);
}

}  // namespace libcommon_impl

void http_after_reply(int socket, std::function<void()> action) {
    if (libcommon_impl::Answer* answer = libcommon_impl::AnswerBuilder::of(socket)) {
        answer->attach(std::move(action));
        return;
    }
    action();
}

int http_400_bad_request(int socket) {
    return canned(socket, "HTTP/1.1 400 Bad Request", "BAD REQUEST :>");
}
int http_403_forbidden(int socket) {
    return canned(socket, "HTTP/1.1 403 Forbidden", "FORBIDDEN :>");
}
int http_404_not_found(int socket) {
    return canned(socket, "HTTP/1.1 404 Not Found", "NOT FOUND :>");
}
int http_500_internal_server_error(int socket) {
    return canned(socket, "HTTP/1.1 500 Internal Server Error", "Oops :/");
}
int http_501_not_implemented(int socket) {
    return canned(socket, "HTTP/1.1 501 Not Implemented", "NOT IMPLEMENTED :(");
}
int http_503_service_unavailable(int socket) {
    // The status line carries the reply's own header lines.
    return canned(socket,
                  "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nRetry-After: 1",
                  "Busy\n");
}
int http_505_version_not_supported(int socket) {
    return canned(socket, "HTTP/1.1 505 HTTP Version Not Supported", "VERSION NOT SUPPORTED :(");
}

int http_200_echo(int socket, const char* text, int length) {
    const std::size_t size = length < 0 ? std::strlen(text) : static_cast<std::size_t>(length);
    return http_200_echo(socket, std::string_view(text, size));
}

int http_200_echo(int socket, std::string_view text) {
    const int rc = send_header(socket,
                               "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
                               "{}\r\nConnection: close\r\n\r\n",
                               text.size());
    return rc < 0 ? rc : libcommon_impl::send_all(socket, text.data(), text.size());
}

namespace {

int send_file(int socket, const void* data, int length, const char* content_type,
              std::string_view extra_headers) {
    if (breaks_header(content_type)) {
        return http_500_internal_server_error(socket);
    }
    const std::size_t size = length < 0 ? 0 : static_cast<std::size_t>(length);
    const int rc = send_header(socket,
                               "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: "
                               "{}\r\n{}Connection: close\r\n\r\n",
                               content_type, size, extra_headers);
    return rc < 0 ? rc : libcommon_impl::send_all(socket, data, size);
}

}  // namespace

int http_200_file(int socket, const void* data, int length, const char* content_type) {
    return send_file(socket, data, length, content_type, "");
}

int http_200_document(int socket, const void* data, int length, const char* content_type) {
    return send_file(socket, data, length, content_type,
                     "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors "
                     "'none'\r\nCache-Control: no-store\r\n");
}

int http_302_redirect(int socket, const char* location) {
    if (breaks_header(location)) {
        return http_500_internal_server_error(socket);
    }
    return send_header(socket,
                       "HTTP/1.1 302 Found\r\nContent-Type: text/plain\r\nContent-Length: "
                       "0\r\nLocation: {}\r\nConnection: close\r\n\r\n",
                       location);
}
