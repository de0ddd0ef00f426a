#pragma once

// The HTTP client on libcurl.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "libcommon/stop_signal.h"

namespace kivo::libcommon {

// The outcome of one request. An HTTP error status is no transfer failure: a 404 answer has
// curl_code CURLE_OK, http_code 404 and the error page as body.
struct HttpResponse {
    CURLcode curl_code = CURLE_OK;
    long http_code = 0;  // 0 unless the transfer completed and the status could be read
    std::string body;    // after a failed transfer: what arrived before the failure
};

class SimpleCurlSetupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SimpleCurlWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A blocking HTTP(S) client used by one thread at a time.
class ISimpleHttpClient {
public:
    virtual ~ISimpleHttpClient() = default;

    // data must live until the call returns; an empty content_type adds no header of our own.
    virtual HttpResponse post(const std::string& url, const unsigned char* data, unsigned int size,
                              const std::string& content_type) = 0;
    // timeout (seconds) replaces the total time-out of this request only.
    virtual HttpResponse fetch(const std::string& url, std::optional<long> timeout) = 0;
    // Applies to the next request only.
    virtual void set_user_agent(const std::string& agent) = 0;
    // Every later answer of this client whose body would pass bytes (0: only the process-wide
    // cap) ends the transfer with CURLE_WRITE_ERROR. For services whose answers are small, so
    // one hostile answer cannot fill the memory. Test doubles may ignore it.
    virtual void set_answer_cap(std::size_t bytes) { (void)bytes; }
};

// libcurl's easy interface with a fresh handle per request: no connection, cookie or TLS
// session outlives a request. Only http and https URLs are accepted, peers are verified and
// TLS 1.2 is the minimum.
class SimpleCurl : public ISimpleHttpClient {
public:
    // timeout is both the connect and the total time-out; with use_system_ca every request
    // trusts the system's CA bundle. A stop request (the process-wide one by default; null:
    // none) ends a transfer at once with CURLE_ABORTED_BY_CALLBACK; it must outlive the client.
    SimpleCurl(std::chrono::milliseconds timeout, bool use_system_ca,
               const StopSignal* stop = &process_stop());
    ~SimpleCurl() override = default;

    HttpResponse post(const std::string& url, const unsigned char* data, unsigned int size,
                      const std::string& content_type) override;
    HttpResponse fetch(const std::string& url, std::optional<long> timeout) override;
    void set_user_agent(const std::string& agent) override;
    void set_answer_cap(std::size_t bytes) override;

    // libcurl's body sink: appends to the std::string that target points at. A piece that
    // would take the body past the cap (option curl_max_buffer_mb, MiB, default 100; 0 = none)
    // is refused with 0, which ends the transfer with CURLE_WRITE_ERROR. Throws
    // SimpleCurlWriteError without target.
    static std::size_t write_callback(char* data, std::size_t size, std::size_t count,
                                      void* target);

    // The cap in bytes, read from the options once per process.
    static std::int64_t body_cap();

    // Owns one easy handle.
    class CurlWrapper {
    public:
        CurlWrapper();  // throws SimpleCurlSetupError
        ~CurlWrapper();
        CurlWrapper(const CurlWrapper&) = delete;
        CurlWrapper& operator=(const CurlWrapper&) = delete;
        CURL* get() const { return m_handle; }

    private:
        CURL* m_handle;
    };

private:
    void ensure_curl_ready();
    void set_default_options();
    // A fresh handle with the fixed options, the URL and result's body as the sink.
    CURL* prepare(const std::string& url, HttpResponse& result);
    void perform(HttpResponse& result);

    // Where one request's body goes and the cap it meets.
    struct BodySink {
        std::string* body;
        std::int64_t cap;
    };
    static std::size_t write_capped(char* data, std::size_t size, std::size_t count, void* sink);

    std::shared_ptr<CurlWrapper> m_curl;
    std::chrono::milliseconds m_timeout;
    bool m_use_system_ca;
    const StopSignal* m_stop;
    std::int64_t m_answer_cap = 0;
    BodySink m_sink{};  // the request in progress
};

// The wrapper every user holds: passes each call unchanged to the wrapped client, once, and
// returns its result unchanged, whatever the outcome.
class HttpFallback : public ISimpleHttpClient {
public:
    explicit HttpFallback(std::unique_ptr<ISimpleHttpClient> client);

    HttpResponse post(const std::string& url, const unsigned char* data, unsigned int size,
                      const std::string& content_type) override;
    HttpResponse fetch(const std::string& url, std::optional<long> timeout) override;
    void set_user_agent(const std::string& agent) override;
    void set_answer_cap(std::size_t bytes) override;

private:
    std::unique_ptr<ISimpleHttpClient> m_client;
};

namespace detail {
// The cap test and append of write_callback, for a given cap in bytes (0 = none, negative
// never matches): the body may grow up to the cap. Returns the bytes taken.
std::size_t take_body_piece(const char* data, std::size_t size, std::size_t count,
                            std::string& body, std::int64_t cap);
// MiB to bytes, saturating instead of overflowing.
std::int64_t body_cap_from_mib(std::int64_t mib);
// The tighter of two caps in bytes, where 0 (or less) means none.
std::int64_t tighter_cap(std::int64_t a, std::int64_t b);
}  // namespace detail

}  // namespace kivo::libcommon
