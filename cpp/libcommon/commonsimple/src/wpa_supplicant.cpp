// Derives the Wi-Fi pre-shared key and writes the supplicant's network block.

#include "libcommon/wpa_supplicant.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <stdexcept>
#include <string_view>

namespace kivo::libcommon {

namespace {

constexpr int kIterations = 4096;
constexpr std::size_t kKeySize = 32;

// wpa_supplicant reads its file line by line and stops a line at a NUL byte. A double quote is
// harmless: the quoted value runs to the last quote on the line.
bool breaks_line(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

std::string wpa_passphrase(const std::string& ssid, const std::string& passphrase) {
    if (ssid.size() > INT_MAX || passphrase.size() > INT_MAX) {
        throw std::runtime_error("wpa_passphrase: input too long");
    }
    std::array<unsigned char, kKeySize> key{};
    const int ok = PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                                     reinterpret_cast<const unsigned char*>(ssid.data()),
                                     static_cast<int>(ssid.size()), kIterations, EVP_sha1(),
                                     static_cast<int>(key.size()), key.data());
    if (ok != 1) {
        OPENSSL_cleanse(key.data(), key.size());
        throw std::runtime_error("wpa_passphrase: key derivation failed");
    }
    std::string hex = fmt::format("{:02x}", fmt::join(key, ""));
    OPENSSL_cleanse(key.data(), key.size());
    return hex;
}

std::string generate_wpa_supplicant(const std::string& ssid, const std::string& passphrase) {
    if (breaks_line(ssid)) {
        throw std::invalid_argument("network name holds a line break or NUL byte");
    }
    return fmt::format(
        "ctrl_interface=DIR=/var/run/wpa_supplicant GROUP=netdev\n"
        "network={{\n"
        "    ssid=\"{}\"\n"
        "    psk={}\n"
        "}}\n",
        ssid, wpa_passphrase(ssid, passphrase));
}

}  // namespace kivo::libcommon
