// The network libraries are initialised once however many times the initialiser is built.

#include "libcommon/global_initializers.h"

#include <ares.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

// The test links with --wrap for both library initialisers, so every call from the library lands
// here first and is counted before it goes on to the real one.
namespace {
std::atomic<int> curl_inits{0};
std::atomic<int> ares_inits{0};
}  // namespace

extern "C" {
CURLcode __real_curl_global_init(long flags);
int __real_ares_library_init(int flags);

CURLcode __wrap_curl_global_init(long flags) {
    ++curl_inits;
    return __real_curl_global_init(flags);
}

int __wrap_ares_library_init(int flags) {
    ++ares_inits;
    return __real_ares_library_init(flags);
}
}

namespace {

TEST(KIVOGlobalInitializers, InitialisesBothLibrariesOnceForManyConstructions) {
    kivo::libcommon::KIVOGlobalInitializers first;
    kivo::libcommon::KIVOGlobalInitializers second;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([] { kivo::libcommon::KIVOGlobalInitializers concurrent; });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(curl_inits.load(), 1);
    EXPECT_EQ(ares_inits.load(), 1);

    // Both libraries are usable afterwards.
    CURL* easy = curl_easy_init();
    EXPECT_NE(easy, nullptr);
    curl_easy_cleanup(easy);
    ares_channel channel = nullptr;
    ASSERT_EQ(ares_init(&channel), ARES_SUCCESS);
    ares_destroy(channel);
}

}  // namespace
