// A scripted HTTP/1.1 server on loopback that records each request, for the HTTP client tests.

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A TCP listener on 127.0.0.1 with a port the kernel picks.
inline int listen_on_loopback(std::uint16_t& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialising leaves sin_port at 0, which is what asks bind for a free port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 8);
    // The chosen port exists only after the bind, so the address is read back from the socket, in
    // network byte order.
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return listener;
}

// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1 for client tests. Each request is
// recorded and answered by the handler's canned reply; every connection is closed after it.
class LoopbackHttpServer {
public:
    struct Request {
        std::string method;
        std::string path;
        std::vector<std::string> header_lines;  // as received, without the line end
        std::string body;

        // The header lines whose name matches (any case).
        std::vector<std::string> headers(const std::string& name) const {
            std::vector<std::string> found;
            for (const std::string& line : header_lines) {
                // The size test keeps the index inside the line, and the colon test demands the
                // whole name: "Content" does not match "Content-Length: 5", since the character at
                // index 7 is '-'.
                if (line.size() > name.size() && line[name.size()] == ':' &&
                    ::strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
                    std::string value = line.substr(name.size() + 1);
                    // Drops the blanks after the colon, so "Content-Length: 12" gives "12". For a
                    // value of blanks alone the search returns npos and the erase empties it.
                    value.erase(0, value.find_first_not_of(' '));
                    found.push_back(value);
                }
            }
            return found;
        }
    };

    struct Reply {
        std::string raw;  // the whole answer; empty: close without answering
        std::chrono::milliseconds delay{0};
    };

    using Handler = std::function<Reply(const Request&)>;

    // `extra` is pasted in before the blank line that ends the head, so each header in it must
    // bring its own "\r\n", as in "X-A: 1\r\n".
    static Reply answer(int status, const std::string& body, const std::string& extra = {}) {
        return {"HTTP/1.1 " + std::to_string(status) +
                    " X\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n" + extra + "\r\n" + body,
                std::chrono::milliseconds(0)};
    }

    // The listener is open and m_port set before the thread starts, so url() is usable as soon as
    // the constructor returns. The handler runs on the server thread, so state it shares with the
    // test needs its own synchronisation.
    explicit LoopbackHttpServer(Handler handler) : m_handler(std::move(handler)) {
        m_listener = listen_on_loopback(m_port);
        m_thread = std::thread([this] { serve(); });
    }
    // The order matters: the flag ends the thread's waits, the join proves it has finished with
    // the listener, and only then is the descriptor closed.
    ~LoopbackHttpServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    std::vector<Request> requests() const {
        const std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    // Waits for the descriptor until the server stops; false when stopped.
    bool wait_readable(int fd) {
        while (!m_stop) {
            pollfd ready{fd, POLLIN, 0};
            // The 20 ms timeout bounds how long a stop goes unnoticed. A hang-up or error also
            // counts as ready, and the accept or recv that follows reports it.
            if (::poll(&ready, 1, 20) > 0) {
                return true;
            }
        }
        return false;
    }

    void serve() {
        while (wait_readable(m_listener)) {
            const int peer = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) {
                continue;
            }
            Request request;
            if (read_request(peer, request)) {
                {
                    const std::lock_guard lock(m_mutex);
                    // Recorded before the handler runs and the reply goes out, so a client that
                    // has its answer will find its request in requests().
                    m_requests.push_back(request);
                }
                const Reply reply = m_handler(request);
                const auto until = std::chrono::steady_clock::now() + reply.delay;
                // Sleeps in 5 ms slices so that a long delay cannot hold up the destructor. A stop
                // cuts the delay short, and the reply is then sent at once.
                while (!m_stop && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                ::send(peer, reply.raw.data(), reply.raw.size(), MSG_NOSIGNAL);
            }
            ::close(peer);
        }
    }

    // Gathers bytes until the head and the announced body are complete. Returns false if the peer
    // closes, the read fails or the server stops first; serve() then neither records nor answers
    // the request.
    bool read_request(int peer, Request& request) {
        std::string data;
        std::size_t head_end = std::string::npos;
        std::size_t wanted = 0;
        for (;;) {
            if (head_end == std::string::npos) {
                // Searches all the data so far, because the blank line may be split between two
                // reads. Once found, the head is not parsed again.
                head_end = data.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    parse_head(data.substr(0, head_end), request);
                    const auto length = request.headers("Content-Length");
                    // Without a Content-Length the request is complete at the end of its head.
                    wanted = length.empty() ? 0 : std::stoul(length.front());
                }
            }
            // The 4 is the length of the blank-line marker: a head of 50 bytes with a body of 10
            // is complete at 64.
            if (head_end != std::string::npos && data.size() >= head_end + 4 + wanted) {
                request.body = data.substr(head_end + 4, wanted);
                return true;
            }
            if (!wait_readable(peer)) {
                return false;
            }
            char piece[4096];
            const ssize_t got = ::recv(peer, piece, sizeof piece, 0);
            if (got <= 0) {
                return false;
            }
            data.append(piece, static_cast<std::size_t>(got));
        }
    }

    static void parse_head(const std::string& head, Request& request) {
        std::size_t start = 0;
        bool first = true;
        while (start <= head.size()) {
            std::size_t end = head.find("\r\n", start);
            // The head arrives without its closing blank line, so its last line has no "\r\n" and
            // runs to the end. `start` then lands past the size and the loop stops.
            if (end == std::string::npos) {
                end = head.size();
            }
            const std::string line = head.substr(start, end - start);
            if (first) {
                const std::size_t space = line.find(' ');
                request.method = line.substr(0, space);
                // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 6 - 3 - 1 =
                // 2 characters from index 4, "/a".
                request.path = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
                first = false;
            } else {
                request.header_lines.push_back(line);
            }
            start = end + 2;
        }
    }

    Handler m_handler;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    // Atomic because the destructor sets it while the server thread polls it without the mutex.
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
    std::thread m_thread;
};
