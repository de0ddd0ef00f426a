// The legacy feed's log-in password, derived from the sharing key.

#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <libcommon/sha1.h>

#include "bs/bs_context.h"

namespace bs {

std::string feed_password(std::string_view key) {
    constexpr const char* kFeedProtocolVersion = "250";
    SHA1 sha;
    sha.Input(key.data(), static_cast<unsigned>(key.size()));
    std::array<unsigned, 5> digest{};
    sha.Result(digest.data());
    return fmt::format("{:08x}{:08x}{:08x}{:08x}{:08x}:{}", digest[0], digest[1], digest[2],
                       digest[3], digest[4], kFeedProtocolVersion);
}

}  // namespace bs
