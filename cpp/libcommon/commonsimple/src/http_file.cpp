// File serving and the in-memory cache of the embedded HTTP server.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "http_answer.h"
#include "http_file_open.h"
#include "libcommon/chttpserver.h"
#include "libdecode/file_io.h"

namespace {

// Larger files are streamed from disk on every request, never cached.
constexpr std::uint64_t kMaxCachedFile = 131072;

struct ContentType {
    std::string_view extension;
    std::string_view type;
};

constexpr std::array kContentTypes{
    ContentType{".html", "text/html"},         ContentType{".htm", "text/html"},
    ContentType{".json", "application/json"},  ContentType{".js", "text/javascript"},
    ContentType{".css", "text/css"},           ContentType{".txt", "text/plain"},
    ContentType{".xml", "text/xml"},           ContentType{".png", "image/png"},
    ContentType{".jpg", "image/jpeg"},         ContentType{".gif", "image/gif"},
    ContentType{".bin", "application/binary"},
};

using kivo::file_io::UniqueFd;
using libcommon_impl::Answer;
using libcommon_impl::OpenedFile;

// Error replies leave -1 as the result of the file handling.
int error_reply(int (*reply)(libcommon_impl::Answer&), libcommon_impl::Answer& answer) {
    reply(answer);
    return -1;
}

// At most `limit` bytes, however much the file has grown since its size was taken.
std::string read_at_most(int fd, std::size_t limit) {
    std::string result(limit, '\0');
    std::size_t held = 0;
    while (held < limit) {
        const ssize_t got = kivo::file_io::read_retrying(fd, result.data() + held, limit - held);
        if (got <= 0) {
            break;
        }
        held += static_cast<std::size_t>(got);
    }
    result.resize(held);
    return result;
}

bool same_file(const struct stat& info, dev_t device, ino_t inode) {
    return info.st_dev == device && info.st_ino == inode;
}

// "./a", "a//b" and "a/./b" name the files "a" and "a/b": one cache entry each, however a
// client spells them.
std::string normal_name(const std::string& name) {
    if (name.empty()) {
        return name;
    }
    return std::filesystem::path(name).lexically_normal().generic_string();
}

}  // namespace

std::string_view chttpserver::filename_to_content_type(std::string_view name,
                                                       std::string_view fallback) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return "application/binary";
    }
    const auto extension = name.substr(dot);
    for (const auto& entry : kContentTypes) {
        if (entry.extension == extension) {
            return entry.type;
        }
    }
    return fallback;
}

void chttpserver::cache_string(const std::string& name, std::string&& content) {
    auto shared = std::make_shared<const std::string>(std::move(content));
    const std::string key = normal_name(name);
    std::lock_guard lock(m_cache_mutex);
    CacheEntry& entry = m_cache[key];
    if (entry.from_file) {
        m_file_bytes -= entry.content->size();
    }
    entry = {std::move(shared), false};
}

void chttpserver::flush_cache() {
    std::lock_guard lock(m_cache_mutex);
    m_cache.clear();
    m_file_order.clear();
    m_file_bytes = 0;
}

void chttpserver::set_file_cache_limit(std::size_t bytes) {
    std::lock_guard lock(m_cache_mutex);
    m_file_cache_limit = bytes;
    evict_files_locked();
}

std::size_t chttpserver::cached_file_bytes() const {
    std::lock_guard lock(m_cache_mutex);
    return m_file_bytes;
}

chttpserver::CacheEntry chttpserver::cached(const std::string& name) {
    std::lock_guard lock(m_cache_mutex);
    const auto found = m_cache.find(name);
    return found == m_cache.end() ? CacheEntry{} : found->second;
}

chttpserver::Content chttpserver::keep_file(const std::string& name, const CacheEntry& loaded) {
    std::lock_guard lock(m_cache_mutex);
    const auto found = m_cache.find(name);
    if (found != m_cache.end()) {
        const CacheEntry& held = found->second;
        // Content the owner stored meanwhile stays, and so does another handler's copy of this
        // same file.
        if (!held.from_file || (held.device == loaded.device && held.inode == loaded.inode)) {
            return held.content;
        }
        forget_file_locked(name);
    }
    if (loaded.content->size() > m_file_cache_limit) {
        return loaded.content;  // sent, but not kept
    }
    m_cache.emplace(name, loaded);
    m_file_bytes += loaded.content->size();
    m_file_order.push_back(name);
    evict_files_locked();
    return loaded.content;
}

void chttpserver::forget_file(const std::string& name, const Content& seen) {
    std::lock_guard lock(m_cache_mutex);
    const auto found = m_cache.find(name);
    if (found != m_cache.end() && found->second.from_file && found->second.content == seen) {
        forget_file_locked(name);
    }
}

void chttpserver::forget_file_locked(const std::string& name) {
    const auto found = m_cache.find(name);
    m_file_bytes -= found->second.content->size();
    m_cache.erase(found);
    // A file replaced again and again would otherwise leave its name here each time.
    std::erase(m_file_order, name);
}

void chttpserver::evict_files_locked() {
    while (m_file_bytes > m_file_cache_limit && !m_file_order.empty()) {
        const auto found = m_cache.find(m_file_order.front());
        m_file_order.pop_front();
        if (found != m_cache.end() && found->second.from_file) {
            m_file_bytes -= found->second.content->size();
            m_cache.erase(found);
        }
    }
}

namespace {

// The one place a connection is kept for its next request: an answer whose header says so.
void add_ok_header(libcommon_impl::Answer& answer, std::string_view content_type,
                   std::uint64_t size, bool keep_alive) {
    answer.bytes += fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: {}\r\n"
        "Cache-Control: no-store, no-cache, must-revalidate, post-check=0, pre-check=0\r\n"
        "Expires:Mon, 26 Jul 1997 05:00:00 GMT\r\nPragma:no-cache\r\n\r\n",
        content_type, size, keep_alive ? "keep-alive" : "close");
    answer.keep_alive = keep_alive;
}

}  // namespace

int chttpserver::send_content(Answer& answer, const std::string& full_path, Content content,
                              bool keep_alive) {
    add_ok_header(answer, filename_to_content_type(full_path, "text/plain"), content->size(),
                  keep_alive);
    // The cached bytes are shared with the answer, not copied into it.
    answer.shared_body = std::move(content);
    return 0;
}

int chttpserver::stream_file(Answer& answer, UniqueFd file, const std::string& full_path,
                             std::uint64_t size, bool keep_alive) {
    auto body = std::make_shared<libcommon_impl::FileBody>(std::move(file), size);
    // The first piece is read here, so that a file that cannot be read gets an error reply.
    if (size > 0 && !body->read_piece()) {
        return error_reply(http_500_internal_server_error, answer);
    }
    add_ok_header(answer, filename_to_content_type(full_path, "text/plain"), size, keep_alive);
    answer.file = std::move(body);
    answer.file_size = size;
    return 0;
}

int chttpserver::handle_file(int socket, const char* path, const char* /*query*/, int keep_alive) {
    // Without an answer being built for the socket the reply is judged all the same, and dropped.
    Answer unused;
    Answer* answer = libcommon_impl::AnswerBuilder::of(socket);
    return handle_file(answer != nullptr ? *answer : unused, path, keep_alive != 0);
}

int chttpserver::handle_file(Answer& answer, const char* path, bool keep_alive) {
    if (path == nullptr || path[0] != '/') {
        return error_reply(http_403_forbidden, answer);
    }
    std::string name(path + 1);
    if (name.find("..") != std::string::npos || (!name.empty() && name.front() == '/')) {
        return error_reply(http_403_forbidden, answer);
    }
    name = normal_name(name);
    if (name.empty()) {
        name = "index.html";
    }
    const std::string full_path =
        m_config.document_root.empty() ? name : m_config.document_root + "/" + name;
    const bool use_cache = m_config.cache_files && name.find(".log") == std::string::npos;

    CacheEntry entry;
    if (use_cache) {
        entry = cached(name);
        // The owner's content is served as it stands, also without a document root. The reply
        // goes out from a shared copy, without the lock, so a slow client never holds up
        // cache_string.
        if (entry.content && !entry.from_file) {
            return send_content(answer, full_path, std::move(entry.content), keep_alive);
        }
    }
    // Without an absolute document root request paths would name files relative to the working
    // directory, which may be "/".
    if (!m_config.serve_files || !m_config.document_root.starts_with('/')) {
        return error_reply(http_403_forbidden, answer);
    }

    OpenedFile opened =
        libcommon_impl::open_beneath(m_config.document_root, full_path, m_seams.open_file);
    if (entry.content) {
        if (opened.refusal == OpenedFile::Refusal::none &&
            same_file(opened.info, entry.device, entry.inode)) {
            return send_content(answer, full_path, std::move(entry.content), keep_alive);
        }
        // Replaced, removed or leading elsewhere now: read anew, or refused.
        forget_file(name, entry.content);
    }
    if (opened.refusal == OpenedFile::Refusal::not_found) {
        return error_reply(http_404_not_found, answer);
    }
    if (opened.refusal != OpenedFile::Refusal::none) {
        return error_reply(http_403_forbidden, answer);
    }
    const auto size = static_cast<std::uint64_t>(opened.info.st_size);

    if (use_cache && size <= kMaxCachedFile) {
        if (size == 0) {
            return error_reply(http_500_internal_server_error, answer);
        }
        // One byte more than its size shows a file that grew meanwhile.
        std::string loaded = read_at_most(opened.file.get(), static_cast<std::size_t>(size) + 1);
        if (loaded.size() != size) {
            return error_reply(http_500_internal_server_error, answer);
        }
        const CacheEntry kept{std::make_shared<const std::string>(std::move(loaded)), true,
                              opened.info.st_dev, opened.info.st_ino};
        return send_content(answer, full_path, keep_file(name, kept), keep_alive);
    }
    return stream_file(answer, std::move(opened.file), full_path, size, keep_alive);
}
