// The web interface's maintenance actions: logs, Wi-Fi names and diagnostics archives.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <libcommon/http_reply.h>
#include <sbs1tcp/web/web_server.h>

#include "web/web_rules.h"

namespace kivo::decoder {

void logs_for_unit(std::string unit, int fd, CommandRunner& commands, const std::string& journalctl,
                   const util::RunBound& bound) {
    const std::array<std::string, 5> args = {"-u", std::move(unit), "--lines", "100", "--no-pager"};
    const CommandResult result = commands.run_bounded(journalctl, args, bound);
    if (result.exit_code != 0) {
        http_500_internal_server_error(fd);
        return;
    }
    http_200_document(fd, result.output.data(), static_cast<int>(result.output.size()),
                      "text/plain");
}

}  // namespace kivo::decoder

namespace kivo::decoder::web {

namespace {

constexpr std::size_t kLongestNetworkName = 32;

// A zlib stream with a gzip wrapper (16 + MAX_WBITS), packing or unpacking.
class GzipStream {
public:
    enum class Way { pack, unpack };

    explicit GzipStream(Way way) : m_way(way) {
        m_ok = (way == Way::unpack ? inflateInit2(&m_stream, 16 + MAX_WBITS)
                                   : deflateInit2(&m_stream, Z_BEST_COMPRESSION, Z_DEFLATED,
                                                  16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY)) == Z_OK;
    }
    ~GzipStream() {
        if (m_ok) {
            m_way == Way::unpack ? inflateEnd(&m_stream) : deflateEnd(&m_stream);
        }
    }
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    bool ok() const { return m_ok; }
    z_stream& stream() { return m_stream; }

private:
    Way m_way;
    bool m_ok = false;
    z_stream m_stream{};
};

using Chunk = std::array<unsigned char, 64 * 1024>;

// Hands zlib the next piece of the input, as much as its 32-bit count holds, once it has taken
// the one before.
void feed(z_stream& stream, std::string_view& rest) {
    if (stream.avail_in != 0 || rest.empty()) {
        return;
    }
    const std::size_t piece = std::min<std::size_t>(rest.size(), std::numeric_limits<uInt>::max());
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
    stream.avail_in = static_cast<uInt>(piece);
    rest.remove_prefix(piece);
}

void take_output(z_stream& stream, const Chunk& chunk, std::string& out) {
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - stream.avail_out);
}

// The unpacked bytes of every gzip member of the archive, joined in order; nothing when a member
// does not unpack whole, the archive ends inside one, a byte after a member does not begin
// another (not even zero padding, which gzip skips) or the bytes pass the limit.
std::optional<std::string> unpack_members(std::string_view archive, std::size_t limit) {
    GzipStream gzip(GzipStream::Way::unpack);
    if (!gzip.ok()) {
        return std::nullopt;
    }
    z_stream& stream = gzip.stream();
    std::string_view rest = archive;
    std::string out;
    Chunk chunk{};
    for (;;) {
        feed(stream, rest);
        stream.next_out = chunk.data();
        stream.avail_out = static_cast<uInt>(chunk.size());
        const int rc = inflate(&stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            // Z_BUF_ERROR included: with room to write, only an input ended inside a member.
            return std::nullopt;
        }
        take_output(stream, chunk, out);
        if (out.size() > limit) {
            return std::nullopt;
        }
        if (rc == Z_STREAM_END) {
            if (stream.avail_in == 0 && rest.empty()) {
                return out;
            }
            if (inflateReset(&stream) != Z_OK) {
                return std::nullopt;
            }
        }
    }
}

std::optional<std::string> pack_one_member(std::string_view text) {
    GzipStream gzip(GzipStream::Way::pack);
    if (!gzip.ok()) {
        return std::nullopt;
    }
    z_stream& stream = gzip.stream();
    std::string_view rest = text;
    std::string out;
    Chunk chunk{};
    for (;;) {
        feed(stream, rest);
        stream.next_out = chunk.data();
        stream.avail_out = static_cast<uInt>(chunk.size());
        const int rc = deflate(&stream, rest.empty() ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR) {
            return std::nullopt;
        }
        take_output(stream, chunk, out);
        if (rc == Z_STREAM_END) {
            return out;
        }
    }
}

// Masks the text in place as mask_in_text says; whether anything was masked.
bool mask_in_place(std::string& text, std::string_view secret) {
    if (secret.empty()) {
        return false;
    }
    bool changed = false;
    const std::string masked = masked_key(secret);
    for (auto at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + masked.size())) {
        text.replace(at, secret.size(), masked);
        changed = true;
    }
    // Fewer characters end too many texts by chance, and tell little of the secret.
    constexpr std::size_t kShortestEnd = 4;
    for (std::size_t length = std::min(secret.size() - 1, text.size()); length >= kShortestEnd;
         --length) {
        if (text.ends_with(secret.substr(0, length))) {
            text.replace(text.size() - length, length, masked, 0, length);
            return true;
        }
    }
    return changed;
}

}  // namespace

bool is_acceptable_network_name(std::string_view name) {
    return !name.empty() && name.size() <= kLongestNetworkName &&
           std::none_of(name.begin(), name.end(), [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               return c == '"' || c == '\\' || byte < 0x20 || byte == 0x7F;
           });
}

std::optional<std::string> mask_in_archive(std::string_view archive, std::string_view secret,
                                           std::size_t unpacked_limit) {
    // Masked over all members joined, so a key that one member begins and the next ends is
    // masked too.
    auto joined = unpack_members(archive, unpacked_limit);
    if (!joined) {
        return std::nullopt;
    }
    if (!mask_in_place(*joined, secret)) {
        return std::string(archive);
    }
    return pack_one_member(*joined);
}

std::string mask_in_text(std::string text, std::string_view secret) {
    mask_in_place(text, secret);
    return text;
}

}  // namespace kivo::decoder::web
