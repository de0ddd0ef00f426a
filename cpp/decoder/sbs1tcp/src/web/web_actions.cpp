// The web interface's maintenance actions: logs, Wi-Fi names and diagnostics archives.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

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

// An archive that unpacks to more than this is not a diagnostics dump of this program.
constexpr std::size_t kMaxUnpackedArchive = 256u * 1024 * 1024;
constexpr std::size_t kLongestNetworkName = 32;

class ZStream {
public:
    explicit ZStream(bool inflating) : m_inflating(inflating) {
        // 16 + MAX_WBITS: a gzip wrapper, both ways.
        m_ok = (inflating ? inflateInit2(&m_stream, 16 + MAX_WBITS)
                          : deflateInit2(&m_stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS,
                                         8, Z_DEFAULT_STRATEGY)) == Z_OK;
    }
    ~ZStream() {
        if (m_ok) {
            m_inflating ? inflateEnd(&m_stream) : deflateEnd(&m_stream);
        }
    }
    ZStream(const ZStream&) = delete;
    ZStream& operator=(const ZStream&) = delete;

    // The whole output, or nothing on an error, a cut stream or too much output.
    std::optional<std::string> run(std::string_view input) {
        if (!m_ok) {
            return std::nullopt;
        }
        std::string out;
        std::array<unsigned char, 64 * 1024> chunk{};
        m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        m_stream.avail_in = static_cast<uInt>(input.size());
        int rc = Z_OK;
        do {
            m_stream.next_out = chunk.data();
            m_stream.avail_out = static_cast<uInt>(chunk.size());
            rc = m_inflating ? inflate(&m_stream, Z_NO_FLUSH) : deflate(&m_stream, Z_FINISH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                return std::nullopt;
            }
            out.append(reinterpret_cast<const char*>(chunk.data()),
                       chunk.size() - m_stream.avail_out);
            if (out.size() > kMaxUnpackedArchive) {
                return std::nullopt;
            }
            if (rc == Z_BUF_ERROR && m_stream.avail_in == 0 && m_stream.avail_out != 0) {
                return std::nullopt;  // input ended before the stream did
            }
        } while (rc != Z_STREAM_END);
        return out;
    }

private:
    bool m_inflating;
    bool m_ok = false;
    z_stream m_stream{};
};

}  // namespace

bool is_acceptable_network_name(std::string_view name) {
    return !name.empty() && name.size() <= kLongestNetworkName &&
           std::none_of(name.begin(), name.end(), [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               return c == '"' || c == '\\' || byte < 0x20 || byte == 0x7F;
           });
}

std::optional<std::string> mask_in_archive(std::string_view archive, std::string_view secret) {
    auto unpacked = ZStream(true).run(archive);
    if (!unpacked) {
        return std::nullopt;
    }
    if (secret.empty()) {
        return std::string(archive);
    }
    const std::string masked = masked_key(secret);
    bool changed = false;
    for (auto at = unpacked->find(secret); at != std::string::npos;
         at = unpacked->find(secret, at + masked.size())) {
        unpacked->replace(at, secret.size(), masked);
        changed = true;
    }
    if (!changed) {
        return std::string(archive);
    }
    return ZStream(false).run(*unpacked);
}

std::string mask_in_text(std::string text, std::string_view secret) {
    if (secret.empty()) {
        return text;
    }
    const std::string masked = masked_key(secret);
    for (auto at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + masked.size())) {
        text.replace(at, secret.size(), masked);
    }
    // Fewer characters end too many texts by chance, and tell little of the secret.
    constexpr std::size_t kShortestEnd = 4;
    for (std::size_t length = std::min(secret.size() - 1, text.size()); length >= kShortestEnd;
         --length) {
        if (text.ends_with(secret.substr(0, length))) {
            text.replace(text.size() - length, length, masked, 0, length);
            break;
        }
    }
    return text;
}

}  // namespace kivo::decoder::web
