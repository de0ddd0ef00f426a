// Embedded HTTP server: one loopback connection at a time (the accept queue holds one waiting
// connection by design), each a GET of a small cached file, answered and closed; alone, and beside
// a large download read slowly, which the accept thread writes and samples while it lasts.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <libcommon/chttpserver.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

// The server's accept thread, by the name it gives itself, and what it has cost so far.
class AcceptThread {
public:
    AcceptThread() {
        for (int tries = 0; tries < 100 && m_task.empty(); ++tries) {
            find();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    bool found() const { return !m_task.empty(); }
    // CPU time, in seconds.
    double cpu() const {
        std::ifstream schedstat(m_task + "/schedstat");
        long long nanoseconds = 0;
        schedstat >> nanoseconds;
        return static_cast<double>(nanoseconds) / 1e9;
    }
    // The times it gave up the CPU to wait: its wake-ups.
    double waits() const {
        std::ifstream status(m_task + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                return std::stod(line.substr(line.find(':') + 1));
            }
        }
        return 0;
    }

private:
    void find() {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name.rfind("server_master", 0) == 0) {
                m_task = task.path().string();
            }
        }
    }

    std::string m_task;
};

// A download of `path` read at `rate` bytes a second, asked again each time it ends, until the
// object goes.
class SlowDownload {
public:
    SlowDownload(const sockaddr_storage& address, std::string path, std::uint64_t rate)
        : m_thread([this, address, path = std::move(path), rate] { run(address, path, rate); }) {}
    ~SlowDownload() {
        m_stop = true;
        m_thread.join();
    }
    SlowDownload(const SlowDownload&) = delete;
    SlowDownload& operator=(const SlowDownload&) = delete;

private:
    void run(const sockaddr_storage& address, const std::string& path, std::uint64_t rate) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        std::vector<char> buffer(64 * 1024);
        while (!m_stop) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_in)) !=
                0) {
                ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            const auto begun = std::chrono::steady_clock::now();
            std::uint64_t received = 0;
            for (bool open = true; open && !m_stop;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the reader's pace
                const double seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
                const auto allowed =
                    static_cast<std::uint64_t>(seconds * static_cast<double>(rate));
                while (open && received < allowed) {
                    const ssize_t got = ::recv(
                        fd, buffer.data(),
                        std::min<std::uint64_t>(buffer.size(), allowed - received), MSG_DONTWAIT);
                    if (got > 0) {
                        received += static_cast<std::uint64_t>(got);
                    } else {
                        open =
                            got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
                        break;
                    }
                }
            }
            ::close(fd);
        }
    }

    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

const std::string kSmallFileRequest = "GET /flights.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Starts `server` on a free loopback port with the small file cached, and `large` bytes as
// /download.bin when not 0, and waits until it answers; false, with the benchmark skipped, when
// it did not start.
bool serve_small_file(chttpserver& server, __httpdConfig& config, benchmark::State& state,
                      std::size_t large = 0) {
    config.listen_address = loopback(free_port());
    config.quiet = true;
    config.cache_files = true;
    config.request_callback = [](int, const sockaddr_storage&, const char*, const char**, int,
                                 char*, char*) { return 0; };
    server.init(config);
    server.cache_string("flights.json", std::string(2000, 'x'));
    if (large != 0) {
        server.cache_string("download.bin", std::string(large, 'd'));
    }
    if (server.start(2) != 2) {
        state.SkipWithError("server did not start");
        return false;
    }
    while (fetch(config.listen_address, kSmallFileRequest) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void BM_HttpdCachedSmallFile(benchmark::State& state) {
    chttpserver server;
    __httpdConfig config;
    if (!serve_small_file(server, config, state)) {
        return;
    }
    const std::string& request = kSmallFileRequest;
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

// The small GETs, back to back (0) or one every `range(0)` ms as a browser's page asks, beside a
// 32 MiB download read at 200 KB/s: the send buffer leaves the accept thread nothing to write for
// seconds at a time, so what it costs beyond the GETs is its sampling of the download's pace.
void BM_HttpdSmallFilesBesideSlowDownload(benchmark::State& state) {
    chttpserver server;
    __httpdConfig config;
    if (!serve_small_file(server, config, state, 32 * 1024 * 1024)) {
        return;
    }
    const std::string& request = kSmallFileRequest;
    const AcceptThread accept_thread;
    if (!accept_thread.found()) {
        state.SkipWithError("no accept thread");
        return;
    }
    const SlowDownload download(config.listen_address, "/download.bin", 200'000);
    while (server.writing_connections() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::chrono::milliseconds interval(state.range(0));
    std::size_t failed = 0;
    const double cpu_before = accept_thread.cpu();
    const double waits_before = accept_thread.waits();
    const auto begun = std::chrono::steady_clock::now();
    auto next = begun;
    for (auto _ : state) {
        std::this_thread::sleep_until(next);
        next += interval;
        if (fetch(config.listen_address, request) < 2000) {
            ++failed;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    state.counters["requests_per_second"] = static_cast<double>(state.iterations()) / seconds;
    state.counters["accept_cpu_ms_per_second"] =
        (accept_thread.cpu() - cpu_before) * 1000 / seconds;
    state.counters["accept_wakeups_per_second"] = (accept_thread.waits() - waits_before) / seconds;
    state.counters["failed"] = static_cast<double>(failed);
    server.stop();
}
BENCHMARK(BM_HttpdSmallFilesBesideSlowDownload)->Arg(0)->Arg(1000)->UseRealTime()->MinTime(4.0);

}  // namespace
