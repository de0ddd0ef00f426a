// The web interface's decisions as pure functions, testable without a server.

#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The web interface's rules as pure functions, so they are tested without a server.
namespace kivo::decoder::web {

using Variables = std::map<std::string, std::string>;
using FileValues = std::unordered_map<std::string, std::string>;

// Peers of 10/8, 172.16/12, 192.168/16, ::1, fe80::/9 and IPv4-mapped loopback and private
// addresses.
bool is_private_peer(const sockaddr_storage& peer);

// The names this machine goes by on the local network.
struct MachineNames {
    std::string host_name;
    std::string fully_qualified_name;  // empty when the hosts file gives none
    std::vector<std::string> search_domains;
};

// Host names compare without regard to case.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// The Host a browser sent names this machine (an IP literal, "localhost", its host name,
// <host>.local, its fully qualified name or <host>.<search domain>, any case, each with an
// optional port, an empty one taken as none): a page whose name was made to resolve here by
// another site's DNS (rebinding) sends that name instead.
bool is_own_host(std::string_view host, const MachineNames& names);

// The request comes from a page of this server: jQuery's same-origin marker, or an Origin or
// Referer naming the Host it was sent to. Pages of other sites can set neither.
bool is_same_origin(std::string_view headers, std::string_view host);

// The listen address for bind-interface (empty: the wildcard) and the port option's text
// (leading digits, cut to 16 bits). "0.0.0.0" and "::" are every interface; on an IPv6
// listener an IPv4 address is taken in its mapped form. Nothing when the value is no address.
std::optional<sockaddr_storage> listen_address(std::string_view bind_interface, std::uint16_t port,
                                               bool ipv6);

// The masked form of the sharing key, as the status key and the settings document show it.
std::string masked_key(std::string_view key);

// The settings document of /config.json: the saved keys' live and file values, the maintained
// keys the file holds, whether the file is writable and the status; the key only masked.
std::string settings_document(const FileValues& file, bool writable, const std::string& status);

// The values to save from a settings form, or nothing when the form must be refused: a value
// the file format cannot hold or the key does not allow, or a change of the receiver program
// (path, procargs). Keys the form leaves out stay out, so the save keeps their lines; the key
// and the receiver sent empty keep their stored values, and a masked key sent back is the
// stored key.
std::optional<Variables> settings_to_save(Variables form, const FileValues& stored);

// An access point name that fits between the double quotes of the Wi-Fi configuration.
bool is_acceptable_network_name(std::string_view name);

// An archive that unpacks to more than this is not a diagnostics dump of this program.
constexpr std::size_t kMaxUnpackedArchive = 256u * 1024 * 1024;

// The diagnostics archive (gzip: one member, or several one after another) with the secret masked
// as mask_in_text masks it, over all the members' bytes joined; each occurrence by its masked form
// of the same length, so the tar inside stays whole. The archive as it came when nothing is
// masked, else the masked bytes packed as one member; nothing when it does not unpack whole or its
// bytes together pass the limit.
std::optional<std::string> mask_in_archive(std::string_view archive, std::string_view secret,
                                           std::size_t unpacked_limit = kMaxUnpackedArchive);

// The text with every occurrence of the secret replaced by its masked form, and then the longest
// end of the text that is the secret's first characters (4 or more) replaced by as many of the
// masked form's: a cut output, such as a program's capped failure text, can end inside it.
std::string mask_in_text(std::string text, std::string_view secret);

}  // namespace kivo::decoder::web
