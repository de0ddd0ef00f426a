// File serving and the in-memory cache of the embedded HTTP server.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "http_answer.h"
#include "libcommon/chttpserver.h"
#include "libcommon/util_file.h"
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

// Error replies leave -1 as the result of the file handling.
int error_reply(int (*reply)(int), int socket) {
    reply(socket);
    return -1;
}

std::optional<std::string> resolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) {
        return std::nullopt;
    }
    return std::string(buffer);
}

// Whether `path` resolves (symbolic links followed) to a place inside `root`.
bool inside(const std::string& root, const std::string& path) {
    const auto real_root = resolved(root);
    const auto real_path = resolved(path);
    if (!real_root || !real_path) {
        return false;
    }
    // A root that resolves to "/" would serve every file of the system.
    if (*real_root == "/") {
        return false;
    }
    return real_path->size() > real_root->size() &&
           real_path->compare(0, real_root->size(), *real_root) == 0 &&
           (*real_path)[real_root->size()] == '/';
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

chttpserver::Content chttpserver::cached(const std::string& name) {
    std::lock_guard lock(m_cache_mutex);
    const auto found = m_cache.find(name);
    return found == m_cache.end() ? nullptr : found->second.content;
}

chttpserver::Content chttpserver::keep_file(const std::string& name, Content content) {
    std::lock_guard lock(m_cache_mutex);
    const auto [entry, added] = m_cache.try_emplace(name, CacheEntry{content, true});
    if (!added) {
        // Content stored meanwhile, by the owner or another handler, stays.
        return entry->second.content;
    }
    if (content->size() > m_file_cache_limit) {
        m_cache.erase(entry);  // sent, but not kept
        return content;
    }
    m_file_bytes += content->size();
    m_file_order.push_back(name);
    evict_files_locked();
    return content;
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

std::string ok_header(std::string_view content_type, std::uint64_t size, int keep_alive) {
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: {}\r\n"
        "Cache-Control: no-store, no-cache, must-revalidate, post-check=0, pre-check=0\r\n"
        "Expires:Mon, 26 Jul 1997 05:00:00 GMT\r\nPragma:no-cache\r\n\r\n",
        content_type, size, keep_alive ? "keep-alive" : "close");
}

}  // namespace

int chttpserver::send_content(int socket, const std::string& full_path, Content content,
                              int keep_alive) {
    const std::string header =
        ok_header(filename_to_content_type(full_path, "text/plain"), content->size(), keep_alive);
    if (libcommon_impl::Answer* answer = libcommon_impl::AnswerBuilder::of(socket)) {
        // The cached bytes are shared with the answer, not copied into it.
        answer->bytes += header;
        answer->shared_body = std::move(content);
        return 0;
    }
    if (libcommon_impl::send_all(socket, header.data(), header.size()) >= 0) {
        libcommon_impl::send_all(socket, content->data(), content->size());
    }
    return 0;
}

int chttpserver::stream_file(int socket, UniqueFd file, const std::string& full_path,
                             std::uint64_t size, int keep_alive) {
    auto body = std::make_shared<libcommon_impl::FileBody>(std::move(file), size);
    // The first piece is read here, so that a file that cannot be read gets an error reply.
    if (size > 0 && !body->read_piece()) {
        return error_reply(http_500_internal_server_error, socket);
    }
    const std::string header =
        ok_header(filename_to_content_type(full_path, "text/plain"), size, keep_alive);
    if (libcommon_impl::Answer* answer = libcommon_impl::AnswerBuilder::of(socket)) {
        answer->bytes += header;
        answer->file = std::move(body);
        answer->file_size = size;
        return 0;
    }
    if (libcommon_impl::send_all(socket, header.data(), header.size()) < 0) {
        return 0;
    }
    while (body->unsent_size() > 0 &&
           libcommon_impl::send_all(socket, body->unsent(), body->unsent_size()) >= 0) {
        body->sent(body->unsent_size());
        if (body->wants_piece() && !body->read_piece()) {
            break;
        }
    }
    return 0;
}

int chttpserver::handle_file(int socket, const char* path, const char* /*query*/, int keep_alive) {
    if (path == nullptr || path[0] != '/') {
        return error_reply(http_403_forbidden, socket);
    }
    std::string name(path + 1);
    if (name.find("..") != std::string::npos || (!name.empty() && name.front() == '/')) {
        return error_reply(http_403_forbidden, socket);
    }
    name = normal_name(name);
    if (name.empty()) {
        name = "index.html";
    }
    const std::string full_path =
        m_config.document_root.empty() ? name : m_config.document_root + "/" + name;
    const bool use_cache = m_config.cache_files && name.find(".log") == std::string::npos;

    if (use_cache) {
        // The reply goes out from a shared copy, without the lock, so a slow client never holds
        // up cache_string.
        if (Content content = cached(name)) {
            return send_content(socket, full_path, std::move(content), keep_alive);
        }
    }
    // Without an absolute document root request paths would name files relative to the working
    // directory, which may be "/".
    if (!m_config.serve_files || !m_config.document_root.starts_with('/')) {
        return error_reply(http_403_forbidden, socket);
    }

    struct stat info {};
    if (::stat(full_path.c_str(), &info) != 0) {
        return error_reply(http_404_not_found, socket);
    }
    if (S_ISDIR(info.st_mode)) {
        return error_reply(http_403_forbidden, socket);
    }
    // A symbolic link may not lead out of the document root.
    if (!inside(m_config.document_root, full_path)) {
        return error_reply(http_403_forbidden, socket);
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);

    if (use_cache && size <= kMaxCachedFile) {
        if (size == 0) {
            return error_reply(http_500_internal_server_error, socket);
        }
        std::string loaded = util::load_file(full_path, static_cast<unsigned int>(size));
        if (loaded.size() != size) {
            return error_reply(http_500_internal_server_error, socket);
        }
        Content content = keep_file(name, std::make_shared<const std::string>(std::move(loaded)));
        return send_content(socket, full_path, std::move(content), keep_alive);
    }

    UniqueFd file(::open(full_path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat opened {};
    if (file.get() < 0 || ::fstat(file.get(), &opened) != 0) {
        return error_reply(http_404_not_found, socket);
    }
    if (!S_ISREG(opened.st_mode)) {
        return error_reply(http_403_forbidden, socket);
    }
    return stream_file(socket, std::move(file), full_path,
                       static_cast<std::uint64_t>(opened.st_size), keep_alive);
}
