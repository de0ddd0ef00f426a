// The names this machine goes by, from the resolver's files, read again only when they change.

#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "web/web_rules.h"

namespace kivo::decoder::web {

// More search domains than this are not kept: no resolver tries that many.
inline constexpr std::size_t kMaxSearchDomains = 64;

// The domains of the last "search" or "domain" line of a resolv.conf text, the line the resolver
// uses, in order, without a trailing dot; the first kMaxSearchDomains of them.
std::vector<std::string> search_domains(std::string_view resolv_conf);

// The canonical name a hosts file gives the host name (the first name of the first line that
// lists it), as the resolver reports the fully qualified name; empty when no line lists it.
std::string canonical_name(std::string_view hosts, std::string_view host_name);

// What tells one version of a file from the next.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;  // 0: the file is not there
    off_t size = 0;
    timespec modified{};

    bool operator==(const FileIdentity& other) const;
};

// The search domains of resolv.conf and the fully qualified name the hosts file gives the host
// name, kept between requests. A file is read again only when its inode, size or modification
// time has changed (the hosts file also when the host name has), piece by piece, and only those
// names are kept: a hosts file that is a block list of a million lines costs one pass, not one
// per request. Safe to call from any number of threads at once.
class MachineNameFiles {
public:
    MachineNameFiles(std::string resolv_conf_path, std::string hosts_path);

    // The names for this host name as the files hold them now.
    std::shared_ptr<const MachineNames> names(const std::string& host_name);

private:
    const std::string m_resolv_conf_path;
    const std::string m_hosts_path;

    std::mutex m_mutex;  // guards the three below; a file is read under it
    FileIdentity m_resolv_conf_read;
    FileIdentity m_hosts_read;
    std::shared_ptr<const MachineNames> m_names;  // null until the first call
};

}  // namespace kivo::decoder::web
