#pragma once

// The Wi-Fi supplicant configuration and its pre-shared key.

#include <string>

namespace kivo::libcommon {

// The WPA/WPA2 personal pre-shared key (PBKDF2-HMAC-SHA1, 4096 iterations, 32 bytes) of a network
// name and pass phrase, both taken as raw bytes, as 64 lower-case hexadecimal digits.
// Throws std::runtime_error when the derivation fails.
std::string wpa_passphrase(const std::string& ssid, const std::string& passphrase);

// The wpa_supplicant configuration text of one network, holding the derived key, never the pass
// phrase. Throws std::invalid_argument for a network name that holds a CR, LF or NUL byte, which
// would break the line it is written on; nothing is to be written then.
std::string generate_wpa_supplicant(const std::string& ssid, const std::string& passphrase);

}  // namespace kivo::libcommon
