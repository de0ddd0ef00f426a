// The HTTP client on libcurl: transfers a stop request ends, and the cap on an answer's body.

#include "libcommon/simple_curl.h"

#include <algorithm>
#include <array>
#include <climits>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "libcommon/cert_path.h"
#include "libcommon/console_logger.h"
#include "libcommon/options.h"

namespace kivo::libcommon {

namespace {

// Sends HTTP requests through libcurl and gathers each answer's body under a size cap. fetch and
// post both call prepare, which creates a handle if there is none, sets the options and points
// m_sink at the result, and then perform, which runs the transfer and drops the handle. Options
// set beforehand, such as the user agent, therefore reach only the next request. The handle and
// the sink are members, so one object must run one request at a time.
constexpr long kMaxRedirects = 2;

// Frees the whole list, not just its first node, so a HeaderList owns everything appended to it.
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// libcurl takes long, which is 32 bits on the target: clamp rather than wrap.
long to_curl_long(std::int64_t value) {
    // With a 32-bit long, 3000000000 becomes 2147483647; negative values become 0.
    return static_cast<long>(std::clamp<std::int64_t>(value, 0, LONG_MAX));
}

// One transfer on a multi handle of its own, so that the wait between its steps also watches
// the stop request's descriptors and ends at once when one fires.
CURLcode run_transfer(CURL* easy, const StopSignal* stop) {
    // With nothing to watch, the plain blocking call is enough.
    if (stop == nullptr) {
        return curl_easy_perform(easy);
    }
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
        return CURLE_OUT_OF_MEMORY;
    }
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        curl_multi_cleanup(multi);
        return CURLE_FAILED_INIT;
    }
    std::array<int, StopSignal::kMaxChain> fds{};
    std::array<curl_waitfd, StopSignal::kMaxChain> extra{};
    const std::size_t count = stop->chain_fds(fds);
    for (std::size_t i = 0; i < count; ++i) {
        extra[i] = {fds[i], CURL_WAIT_POLLIN, 0};
    }
    // Without descriptors the flag is looked at between waits of this length.
    constexpr int kWaitMs = 1000;
    CURLcode code = CURLE_OK;
    for (;;) {
        // Looked at before every step, so a request that is already stopped does not start at all.
        if (stop->requested()) {
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        // The multi handle holds a single transfer, so none running means it has ended. A good
        // return from curl_multi_perform says nothing about the transfer itself; its own result
        // comes in the message and is copied before the cleanup frees that message.
        if (running == 0) {
            int left = 0;
            const CURLMsg* message = curl_multi_info_read(multi, &left);
            code = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result
                                                                      : CURLE_FAILED_INIT;
            break;
        }
        // Returns early on activity on the transfer's sockets or on a stop descriptor; the loop
        // then checks the flag again.
        if (curl_multi_poll(multi, extra.data(), static_cast<unsigned>(count), kWaitMs, nullptr) !=
            CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
    }
    // The easy handle is detached before the multi handle goes and still belongs to the caller,
    // who reads the status from it.
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
    return code;
}

}  // namespace

namespace detail {

std::int64_t body_cap_from_mib(std::int64_t mib) {
    // The largest count of MiB whose product with 2^20 still fits in 64 bits. 100 gives 104857600;
    // a negative setting stays negative, which means no cap.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() >> 20;
    return std::clamp(mib, -kLimit, kLimit) * (std::int64_t{1} << 20);
}

std::int64_t tighter_cap(std::int64_t a, std::int64_t b) {
    // Zero or less means no cap, so a plain minimum would be wrong: 0 and 5 give 5, and only two
    // uncapped values leave the result uncapped.
    if (a <= 0) {
        return b;
    }
    return b <= 0 ? a : std::min(a, b);
}

std::size_t take_body_piece(const char* data, std::size_t size, std::size_t count,
                            std::string& body, std::int64_t cap) {
    // libcurl hands over at most about 16 KiB a call, so only the body gathered so far can
    // meet the cap.
    const std::uint64_t piece = static_cast<std::uint64_t>(size) * count;
    const std::uint64_t held = body.size();
    // The inner minimum keeps the subtraction from wrapping below zero. With a cap of 100 and 90
    // bytes held, a piece of 10 fits and one of 11 is refused.
    if (cap > 0 && piece > static_cast<std::uint64_t>(cap) - std::min<std::uint64_t>(held, cap)) {
        warn("{} - dropping curl data due to buffer limit, {} + {} * {} > {}", "write_callback",
             held, size, count, cap);
        // A count other than the one handed over makes libcurl end the transfer with
        // CURLE_WRITE_ERROR; the body keeps what it already had.
        return 0;
    }
    body.append(data, static_cast<std::size_t>(piece));
    return static_cast<std::size_t>(piece);
}

}  // namespace detail

SimpleCurl::CurlWrapper::CurlWrapper() : m_handle(curl_easy_init()) {
    if (m_handle == nullptr) {
        throw SimpleCurlSetupError("Error creating CurlSimple");
    }
}

SimpleCurl::CurlWrapper::~CurlWrapper() {
    curl_easy_cleanup(m_handle);
}

SimpleCurl::SimpleCurl(std::chrono::milliseconds timeout, bool use_system_ca,
                       const StopSignal* stop)
    : m_timeout(timeout), m_use_system_ca(use_system_ca), m_stop(stop) {}

std::int64_t SimpleCurl::body_cap() {
    // Worked out on the first call and kept for the life of the process, so a later change of the
    // option has no effect.
    static const std::int64_t cap = detail::body_cap_from_mib(
        libcommon_impl::lc_arg_numeric<std::int64_t>("curl_max_buffer_mb", 100));
    return cap;
}

std::size_t SimpleCurl::write_callback(char* data, std::size_t size, std::size_t count,
                                       void* target) {
    // Here the target is the body string itself and only the global cap applies; write_capped gets
    // its cap along with the body.
    if (target == nullptr) {
        throw SimpleCurlWriteError(fmt::format("{} - null pointer passed", "write_callback"));
    }
    return detail::take_body_piece(data, size, count, *static_cast<std::string*>(target),
                                   body_cap());
}

std::size_t SimpleCurl::write_capped(char* data, std::size_t size, std::size_t count, void* sink) {
    const auto* target = static_cast<const BodySink*>(sink);
    return detail::take_body_piece(data, size, count, *target->body, target->cap);
}

void SimpleCurl::set_answer_cap(std::size_t bytes) {
    // Limited to the signed maximum, since a wrapped negative value would switch the cap off. It
    // stays in force for later requests, and 0 means no cap from here.
    m_answer_cap = static_cast<std::int64_t>(
        std::min<std::uint64_t>(bytes, std::numeric_limits<std::int64_t>::max()));
}

void SimpleCurl::ensure_curl_ready() {
    // An existing handle is kept, so that options set on it before the request survive into
    // prepare.
    if (!m_curl) {
        m_curl = std::make_shared<CurlWrapper>();
    }
}

void SimpleCurl::set_default_options() {
    CURL* curl = m_curl->get();
    // Only the web schemes, for the first request and for every redirect: a URL or a Location
    // header must never make the client read local files or speak other protocols.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &SimpleCurl::write_capped);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the host; the peer check alone would accept a
    // valid certificate for another one.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, to_curl_long(m_timeout.count()));
    // This limit covers the whole transfer, connecting included.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, to_curl_long(m_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    if (m_use_system_ca) {
        // With an empty path libcurl keeps its built-in CA location.
        if (const std::string path = util::get_cert_system_path(); !path.empty()) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, path.c_str());  // libcurl copies the text
        }
    }
}

CURL* SimpleCurl::prepare(const std::string& url, HttpResponse& result) {
    ensure_curl_ready();
    set_default_options();
    CURL* curl = m_curl->get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // libcurl keeps only the address of the sink, so it is a member, and result must stay in place
    // until perform returns.
    m_sink = BodySink{&result.body, detail::tighter_cap(body_cap(), m_answer_cap)};
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &m_sink);
    return curl;
}

void SimpleCurl::perform(HttpResponse& result) {
    // Whatever happens, the handle goes: every request starts on a fresh one.
    const std::shared_ptr<CurlWrapper> handle = std::exchange(m_curl, nullptr);
    result.curl_code = run_transfer(handle->get(), m_stop);
    // An HTTP error such as 404 still counts as CURLE_OK, so callers must look at both codes.
    // After a failed transfer http_code is not set here and the body may be partial.
    if (result.curl_code == CURLE_OK) {
        long status = 0;
        if (curl_easy_getinfo(handle->get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
            result.http_code = status;
        }
    }
}

HttpResponse SimpleCurl::fetch(const std::string& url, std::optional<long> timeout) {
    HttpResponse result;
    CURL* curl = prepare(url, result);
    if (timeout) {
        // In seconds, and it replaces the millisecond limit from prepare because the last setting
        // wins. Negative values become 0, which libcurl takes as no limit; the connect timeout
        // stays.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, std::max(*timeout, 0L));
    }
    perform(result);
    return result;
}

HttpResponse SimpleCurl::post(const std::string& url, const unsigned char* data, unsigned int size,
                              const std::string& content_type) {
    HttpResponse result;
    CURL* curl = prepare(url, result);
    // libcurl does not copy these bytes, so data must stay valid until perform returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data);
    // The explicit size lets the body contain zero bytes; without it libcurl would measure it with
    // strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    // Declared before the request so that it is freed only after the handle is gone.
    HeaderList headers;
    // With no type given, libcurl sends its own default for a POST,
    // application/x-www-form-urlencoded.
    if (!content_type.empty()) {
        headers.reset(
            curl_slist_append(nullptr, fmt::format("Content-Type: {}", content_type).c_str()));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    }
    perform(result);
    return result;
}

void SimpleCurl::set_user_agent(const std::string& agent) {
    ensure_curl_ready();
    // libcurl copies the text, so agent need not outlive the call.
    curl_easy_setopt(m_curl->get(), CURLOPT_USERAGENT, agent.c_str());
}

// Takes ownership of the client, which must not be null: the methods below use it unchecked and
// pass its answers on unchanged.
HttpFallback::HttpFallback(std::unique_ptr<ISimpleHttpClient> client)
    : m_client(std::move(client)) {}

HttpResponse HttpFallback::post(const std::string& url, const unsigned char* data,
                                unsigned int size, const std::string& content_type) {
    return m_client->post(url, data, size, content_type);
}

HttpResponse HttpFallback::fetch(const std::string& url, std::optional<long> timeout) {
    return m_client->fetch(url, timeout);
}

void HttpFallback::set_user_agent(const std::string& agent) {
    m_client->set_user_agent(agent);
}

void HttpFallback::set_answer_cap(std::size_t bytes) {
    m_client->set_answer_cap(bytes);
}

}  // namespace kivo::libcommon
