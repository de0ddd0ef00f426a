// An HTTP client that records every post and fetch and answers from a script.

#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libcommon/simple_curl.h"

// Records every post and fetch and answers from one script; once the script is used up, with
// `fallback`.
class FakeHttpClient : public kivo::libcommon::ISimpleHttpClient {
public:
    struct Post {
        std::string url;
        std::vector<std::uint8_t> body;
        std::string content_type;
    };

    // The body is copied out of the caller's buffer, because `data` is a bare pointer and posts()
    // may be called long after the caller has released it. A size of 0 records an empty body.
    kivo::libcommon::HttpResponse post(const std::string& url, const unsigned char* data,
                                       unsigned int size,
                                       const std::string& content_type) override {
        const std::lock_guard lock(m_mutex);
        m_posts.push_back({url, std::vector<std::uint8_t>(data, data + size), content_type});
        return next_answer();
    }
    // The timeout is ignored and only the URL is recorded. A fetch takes its answer from the same
    // queue as a post.
    kivo::libcommon::HttpResponse fetch(const std::string& url, std::optional<long>) override {
        const std::lock_guard lock(m_mutex);
        m_fetches.push_back(url);
        return next_answer();
    }
    void set_user_agent(const std::string&) override {}

    // Answers are used in the order queued, whichever call comes next: after answer(a) and
    // answer(b), a post gets a, a following fetch gets b, and a third request gets `fallback`.
    void answer(kivo::libcommon::HttpResponse response) {
        const std::lock_guard lock(m_mutex);
        m_script.push_back(std::move(response));
    }
    // Returns a copy made under the lock, so a test can inspect it while another thread goes on
    // posting.
    std::vector<Post> posts() const {
        const std::lock_guard lock(m_mutex);
        return m_posts;
    }
    std::vector<std::string> fetches() const {
        const std::lock_guard lock(m_mutex);
        return m_fetches;
    }

    static kivo::libcommon::HttpResponse ok() { return {CURLE_OK, 200, "OK\n"}; }
    static kivo::libcommon::HttpResponse ok(std::string body) {
        return {CURLE_OK, 200, std::move(body)};
    }
    static kivo::libcommon::HttpResponse unreachable() { return {CURLE_COULDNT_CONNECT, 0, {}}; }

    kivo::libcommon::HttpResponse fallback = ok();

private:
    // The caller must already hold m_mutex. It is not recursive, so locking it again here would
    // deadlock.
    kivo::libcommon::HttpResponse next_answer() {
        if (m_script.empty()) {
            return fallback;
        }
        kivo::libcommon::HttpResponse next = m_script.front();
        m_script.pop_front();
        return next;
    }

    mutable std::mutex m_mutex;
    std::deque<kivo::libcommon::HttpResponse> m_script;
    std::vector<Post> m_posts;
    std::vector<std::string> m_fetches;
};
