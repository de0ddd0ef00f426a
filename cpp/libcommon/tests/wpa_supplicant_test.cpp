// The pre-shared key against PBKDF2 vectors, and the supplicant's network block.

#include "libcommon/wpa_supplicant.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using kivo::libcommon::generate_wpa_supplicant;
using kivo::libcommon::wpa_passphrase;

// The network name is the salt, so the same pass phrase gives another key on another network. No
// minimum length is enforced: an empty pass phrase and one of four bytes both yield 64 lowercase
// hex digits.
TEST(WpaPassphrase, MatchesPbkdf2Vectors) {
    struct Case {
        std::string ssid, passphrase, psk;
        const char* what;
    };
    // Expected keys derived on this machine with both Python's hashlib.pbkdf2_hmac and
    // `openssl kdf ... PBKDF2`.
    const Case cases[] = {
        {"IEEE", "password", "f4283b8e6940bc1d97d04814799eeff98ed1b904ac01079fbff2591de6862e91",
         "IEEE 802.11i test vector 1"},
        {"ThisIsASSID", "ThisIsAPassword",
         "0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af",
         "IEEE 802.11i test vector 2"},
        {"", "", "5c622913020b8e2ddd9a58552396ccebd10eb57121a346f127d13c9006434cc0",
         "empty name and pass phrase still give a key"},
        {"\xc3\xa9t\xff", "p\xe4ss",
         "2434b9f9394d78484984cae34ca25497df9dcb49768abea86f5d2b01d3b52e69",
         "bytes above 0x7F used as they are, short pass phrase"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wpa_passphrase(c.ssid, c.passphrase), c.psk) << c.what;
    }
}

TEST(GenerateWpaSupplicant, WritesTheFiveLineBlockWithTheKeyOnly) {
    // The key stands without quotes because wpa_supplicant reads a quoted psk as a pass phrase and
    // 64 bare hex digits as the key itself.
    EXPECT_EQ(generate_wpa_supplicant("IEEE", "password"),
              "ctrl_interface=DIR=/var/run/wpa_supplicant GROUP=netdev\n"
              "network={\n"
              "    ssid=\"IEEE\"\n"
              "    psk=f4283b8e6940bc1d97d04814799eeff98ed1b904ac01079fbff2591de6862e91\n"
              "}\n");
}

TEST(GenerateWpaSupplicant, KeepsQuotesInsideTheName) {
    // wpa_supplicant takes a quoted value up to the last quote on its line.
    const std::string text = generate_wpa_supplicant("My \"home\" net", "password");
    // The line breaks at both ends of the pattern prove that the name, with its quotes unescaped,
    // fills one line of its own.
    EXPECT_NE(text.find("\n    ssid=\"My \"home\" net\"\n"), std::string::npos) << text;
}

TEST(GenerateWpaSupplicant, RefusesNamesThatBreakTheLine) {
    struct Case {
        std::string ssid;
        const char* what;
    };
    const Case cases[] = {
        {"net\n}\nnetwork={\n    ssid=\"evil\"", "LF would start a block of its own"},
        {"net\rwork", "CR"},
        {std::string("net\0work", 8), "NUL ends the line for wpa_supplicant"},
    };
    // The name is copied into the block as it is, so these bytes are refused with an exception
    // instead of being escaped or dropped.
    for (const auto& c : cases) {
        EXPECT_THROW(generate_wpa_supplicant(c.ssid, "password"), std::invalid_argument) << c.what;
    }
}

TEST(GenerateWpaSupplicant, PassphraseNeverReachesTheText) {
    // Line breaks are harmless here, unlike in a name, because only the hex key derived from the
    // pass phrase is written.
    const std::string passphrase = "secret\n}\nnetwork={";
    const std::string text = generate_wpa_supplicant("home", passphrase);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    // First and last occurrence coincide only if there is a single block.
    EXPECT_EQ(text.find("network={"), text.rfind("network={")) << "no block of its own";
    // The closing brace directly after the key shows that nothing was added behind it.
    EXPECT_NE(text.find("psk=" + wpa_passphrase("home", passphrase) + "\n}\n"), std::string::npos);
}

}  // namespace
