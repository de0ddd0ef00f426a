// Reads the search domains and the fully qualified name from the resolver's files, streaming.

#include "web/machine_name_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>

#include <libdecode/file_io.h>

namespace kivo::decoder::web {

namespace {

// A name of 253 characters and its trailing dot; a longer word can name nothing.
constexpr std::size_t kMaxWord = 254;
constexpr std::size_t kReadPiece = 16 * 1024;

// Hands the blank-separated words of each line, up to a comment ("#" or ";"), to a collector
// (word(index in the line, text), then line_end()), fed piece by piece so no line is ever held
// whole. A word longer than kMaxWord is handed over empty: it keeps its place in the line.
template <typename Collector>
class LineWords {
public:
    explicit LineWords(Collector& collector) : m_collector(collector) { m_word.reserve(kMaxWord); }

    void feed(std::string_view piece) {
        for (const char c : piece) {
            if (c == '\n') {
                end_word();
                end_line();
            } else if (m_in_comment) {
                continue;
            } else if (c == '#' || c == ';') {
                end_word();
                m_in_comment = true;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                end_word();
            } else {
                m_in_word = true;
                if (m_word.size() < kMaxWord) {
                    m_word.push_back(c);
                } else {
                    m_too_long = true;
                }
            }
        }
    }

    // The end of the text ends its last line.
    void finish() {
        end_word();
        end_line();
    }

private:
    void end_word() {
        if (m_in_word) {
            m_collector.word(m_index++, m_too_long ? std::string_view() : m_word);
        }
        m_word.clear();
        m_in_word = false;
        m_too_long = false;
    }
    void end_line() {
        if (m_index > 0) {
            m_collector.line_end();
        }
        m_index = 0;
        m_in_comment = false;
    }

    Collector& m_collector;
    std::string m_word;
    bool m_in_word = false;
    bool m_too_long = false;
    bool m_in_comment = false;
    std::size_t m_index = 0;
};

class SearchDomainCollector {
public:
    void word(std::size_t index, std::string_view word) {
        if (index == 0) {
            // The resolver uses the last of these lines alone: each replaces those before it.
            m_listing = word == "search" || word == "domain";
            if (m_listing) {
                domains.clear();
            }
            return;
        }
        if (!m_listing || domains.size() >= kMaxSearchDomains) {
            return;
        }
        if (word.ends_with('.')) {
            word.remove_suffix(1);
        }
        if (!word.empty()) {
            domains.emplace_back(word);
        }
    }
    void line_end() { m_listing = false; }

    std::vector<std::string> domains;

private:
    bool m_listing = false;
};

class CanonicalNameCollector {
public:
    explicit CanonicalNameCollector(std::string_view host_name) : m_host_name(host_name) {}

    void word(std::size_t index, std::string_view word) {
        if (index == 0 || !found.empty() || m_host_name.empty()) {
            return;
        }
        if (index == 1) {
            m_first_name = word;
        }
        m_listed = m_listed || equals_ignoring_case(word, m_host_name);
    }
    void line_end() {
        if (m_listed && found.empty()) {
            found = m_first_name;
        }
        m_first_name.clear();
        m_listed = false;
    }

    std::string found;

private:
    std::string_view m_host_name;
    std::string m_first_name;
    bool m_listed = false;
};

template <typename Collector>
void scan_text(std::string_view text, Collector& collector) {
    LineWords<Collector> words(collector);
    words.feed(text);
    words.finish();
}

}  // namespace

bool FileIdentity::operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

namespace {

FileIdentity identity_of(const struct stat& info) {
    return {info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

// The identity of the file a path names now; all zero when there is none.
FileIdentity identity_of(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? identity_of(info) : FileIdentity{};
}

// Hands the file to the collector piece by piece; gives the identity of the file read, so a
// file replaced meanwhile is read again next time.
template <typename Collector>
FileIdentity scan_file(const std::string& path, Collector& collector) {
    const kivo::file_io::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0) {
        return identity_of(path);
    }
    LineWords<Collector> words(collector);
    std::array<char, kReadPiece> piece;
    for (;;) {
        const ssize_t got = kivo::file_io::read_retrying(file.get(), piece.data(), piece.size());
        if (got <= 0) {
            break;
        }
        words.feed({piece.data(), static_cast<std::size_t>(got)});
    }
    words.finish();
    return identity_of(info);
}

}  // namespace

std::vector<std::string> search_domains(std::string_view resolv_conf) {
    SearchDomainCollector collector;
    scan_text(resolv_conf, collector);
    return std::move(collector.domains);
}

std::string canonical_name(std::string_view hosts, std::string_view host_name) {
    CanonicalNameCollector collector(host_name);
    scan_text(hosts, collector);
    return std::move(collector.found);
}

MachineNameFiles::MachineNameFiles(std::string resolv_conf_path, std::string hosts_path)
    : m_resolv_conf_path(std::move(resolv_conf_path)), m_hosts_path(std::move(hosts_path)) {}

std::shared_ptr<const MachineNames> MachineNameFiles::names(const std::string& host_name) {
    std::lock_guard lock(m_mutex);
    const bool resolv_conf_changed =
        m_names == nullptr || identity_of(m_resolv_conf_path) != m_resolv_conf_read;
    const bool hosts_changed = m_names == nullptr || identity_of(m_hosts_path) != m_hosts_read ||
                               m_names->host_name != host_name;
    if (!resolv_conf_changed && !hosts_changed) {
        return m_names;
    }
    auto names = std::make_shared<MachineNames>();
    names->host_name = host_name;
    if (resolv_conf_changed) {
        SearchDomainCollector collector;
        m_resolv_conf_read = scan_file(m_resolv_conf_path, collector);
        names->search_domains = std::move(collector.domains);
    } else {
        names->search_domains = m_names->search_domains;
    }
    if (hosts_changed) {
        CanonicalNameCollector collector(host_name);
        m_hosts_read = scan_file(m_hosts_path, collector);
        names->fully_qualified_name = std::move(collector.found);
    } else {
        names->fully_qualified_name = m_names->fully_qualified_name;
    }
    m_names = std::move(names);
    return m_names;
}

}  // namespace kivo::decoder::web
