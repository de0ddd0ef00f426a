// Embedded HTTP server: one loopback connection at a time (the accept queue holds one waiting
// connection by design), each a GET of a small cached file, answered and closed.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <libcommon/chttpserver.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

sockaddr_storage loopback(std::uint16_t port) {
    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return storage;
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in));
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Bytes of the reply until the server closes; 0 when the connection failed.
std::size_t fetch(const sockaddr_storage& address, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::size_t total = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_in)) == 0) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            total += static_cast<std::size_t>(got);
        }
    }
    ::close(fd);
    return total;
}

void BM_HttpdCachedSmallFile(benchmark::State& state) {
    chttpserver server;
    __httpdConfig config;
    config.listen_address = loopback(free_port());
    config.quiet = true;
    config.cache_files = true;
    config.request_callback = [](int, const sockaddr_storage&, const char*, const char**, int,
                                 char*, char*) { return 0; };
    server.init(config);
    server.cache_string("flights.json", std::string(2000, 'x'));
    if (server.start(2) != 2) {
        state.SkipWithError("server did not start");
        return;
    }
    const std::string request = "GET /flights.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    while (fetch(config.listen_address, request) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::size_t failed = 0;
    for (auto _ : state) {
        if (fetch(config.listen_address, request) < 2000) {
            ++failed;
        }
    }
    server.stop();
    state.counters["requests_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_HttpdCachedSmallFile)->UseRealTime()->MinTime(2.0);

}  // namespace
