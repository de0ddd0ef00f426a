#pragma once

// The embedded HTTP server's replies.

#include <functional>
#include <string_view>

namespace libcommon_impl {
class Answer;
}

// Complete HTTP replies, added to the answer a handler of the server builds; the server writes
// it without any thread waiting for the client. Each returns the size of the last part it added
// (the header, or the body after it).

int http_400_bad_request(libcommon_impl::Answer& answer);
int http_403_forbidden(libcommon_impl::Answer& answer);
int http_404_not_found(libcommon_impl::Answer& answer);
int http_500_internal_server_error(libcommon_impl::Answer& answer);
int http_501_not_implemented(libcommon_impl::Answer& answer);
// A route whose work is already running for another request: ask again in a second.
int http_503_service_unavailable(libcommon_impl::Answer& answer);
int http_505_version_not_supported(libcommon_impl::Answer& answer);

// 200 text/plain; a length of -1 takes strlen of the text.
int http_200_echo(libcommon_impl::Answer& answer, const char* text, int length = -1);
int http_200_echo(libcommon_impl::Answer& answer, std::string_view text);
// A content type or location holding CR or LF would let its text add header lines: such a
// reply becomes the 500 reply.
int http_200_file(libcommon_impl::Answer& answer, const void* data, int length,
                  const char* content_type);
int http_302_redirect(libcommon_impl::Answer& answer, const char* location);
// As http_200_file, for the owner's own documents: no page of any origin may show it in a frame,
// so a click on it cannot be taken from under a page of another site.
int http_200_document(libcommon_impl::Answer& answer, const void* data, int length,
                      const char* content_type);

// Runs `action` once the answer has been handed to the kernel in full, or once its connection
// has ended in any other way (reset, deadline, the server's stop). It runs on the server's accept
// thread, which it must not wait for (it may request a stop, never join the server).
void http_after_reply(libcommon_impl::Answer& answer, std::function<void()> action);

// The same replies for the owner's request callback, which names its request by its socket: they
// add to the answer the calling handler builds for that socket. Where no answer is being built
// for it they add nothing and return -1; http_after_reply then runs `action` at once.
int http_400_bad_request(int socket);
int http_403_forbidden(int socket);
int http_404_not_found(int socket);
int http_500_internal_server_error(int socket);
int http_501_not_implemented(int socket);
int http_503_service_unavailable(int socket);
int http_505_version_not_supported(int socket);
int http_200_echo(int socket, const char* text, int length = -1);
int http_200_echo(int socket, std::string_view text);
int http_200_file(int socket, const void* data, int length, const char* content_type);
int http_302_redirect(int socket, const char* location);
int http_200_document(int socket, const void* data, int length, const char* content_type);
void http_after_reply(int socket, std::function<void()> action);
