/*
 * Stands in for the HTTP client in tests: a test queues responses with answer(), lets the code
 * under test post, then reads back through posts() what was sent. One mutex guards both the queue
 * and the record, so posts may come from several threads. `fallback` is assigned without that
 * mutex, so set it before other threads post.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libcommon/simple_curl.h"

// Records every post and answers from a script; once the script is used up, with `fallback`.
class FakeHttpClient : public kivo::libcommon::ISimpleHttpClient {
public:
    struct Post {
        std::string url;
        std::vector<std::uint8_t> body;
        std::string content_type;
    };

    kivo::libcommon::HttpResponse post(const std::string& url, const unsigned char* data,
                                       unsigned int size,
                                       const std::string& content_type) override {
        const std::lock_guard lock(m_mutex);
        // The body is copied, so the caller's buffer need not outlive the call. Recording precedes
        // the choice of answer, so posts answered with a failure are listed too.
        m_posts.push_back({url, std::vector<std::uint8_t>(data, data + size), content_type});
        if (m_script.empty()) {
            return fallback;
        }
        kivo::libcommon::HttpResponse next = m_script.front();
        m_script.pop_front();
        return next;
    }
    kivo::libcommon::HttpResponse fetch(const std::string&, std::optional<long>) override {
        // Fetches fail without touching the script or the record.
        return {CURLE_UNSUPPORTED_PROTOCOL, 0, {}};
    }
    void set_user_agent(const std::string&) override {}

    void answer(kivo::libcommon::HttpResponse response) {
        const std::lock_guard lock(m_mutex);
        m_script.push_back(std::move(response));
    }
    std::vector<Post> posts() const {
        const std::lock_guard lock(m_mutex);
        return m_posts;
    }

    static kivo::libcommon::HttpResponse ok() { return {CURLE_OK, 200, "OK\n"}; }
    static kivo::libcommon::HttpResponse unreachable() { return {CURLE_COULDNT_CONNECT, 0, {}}; }

    kivo::libcommon::HttpResponse fallback = ok();

private:
    mutable std::mutex m_mutex;
    std::deque<kivo::libcommon::HttpResponse> m_script;
    std::vector<Post> m_posts;
};
