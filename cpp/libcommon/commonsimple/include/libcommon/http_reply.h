#pragma once

// The embedded HTTP server's replies.

#include <functional>
#include <string_view>

// Complete HTTP replies written to a connected socket. Each returns the result of its last send
// (bytes sent, or -1); sends never raise SIGPIPE and finish short writes. On a handler thread of
// the server they add to the answer it is building for that socket, which the server writes
// without any thread waiting for the client.

int http_400_bad_request(int socket);
int http_403_forbidden(int socket);
int http_404_not_found(int socket);
int http_500_internal_server_error(int socket);
int http_501_not_implemented(int socket);
// A route whose work is already running for another request: ask again in a second.
int http_503_service_unavailable(int socket);
int http_505_version_not_supported(int socket);

// 200 text/plain; a length of -1 takes strlen of the text.
int http_200_echo(int socket, const char* text, int length = -1);
int http_200_echo(int socket, std::string_view text);
// A content type or location holding CR or LF would let its text add header lines: such a
// reply becomes the 500 reply.
int http_200_file(int socket, const void* data, int length, const char* content_type);
int http_302_redirect(int socket, const char* location);
// As http_200_file, for the owner's own documents: no page of any origin may show it in a frame,
// so a click on it cannot be taken from under a page of another site.
int http_200_document(int socket, const void* data, int length, const char* content_type);

// Runs `action` once the answer being built for `socket` has been handed to the kernel in full,
// or once its connection has ended in any other way (reset, deadline, the server's stop); at
// once where no answer is being built for it. It runs on the server's accept thread, which it
// must not wait for (it may request a stop, never join the server).
void http_after_reply(int socket, std::function<void()> action);

namespace libcommon_impl {
// All of the bytes, or -1: also at once when a socket that does not block has no room. On a
// handler thread, the bytes go into the answer being built for `socket`.
int send_all(int socket, const void* data, std::size_t length);
}  // namespace libcommon_impl
