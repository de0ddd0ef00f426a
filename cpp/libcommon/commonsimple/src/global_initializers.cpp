// Sets libcurl and c-ares up once per process, and cleans libcurl up at its end.

#include "libcommon/global_initializers.h"

#include <ares.h>
#include <curl/curl.h>

#include <iostream>

namespace kivo::libcommon {

KIVOGlobalInitializers::KIVOGlobalInitializers() {
    // A function-local static: the first constructor initialises, concurrent ones wait for it.
    [[maybe_unused]] static const KIVOGlobalInitializersContext context;
}

KIVOGlobalInitializers::KIVOGlobalInitializersContext::KIVOGlobalInitializersContext() {
    // This runs before the logger exists, so failures go straight to standard error.
    if (const CURLcode rc = curl_global_init(CURL_GLOBAL_ALL); rc != CURLE_OK) {
        std::cerr << "curl_global_init failed: " << curl_easy_strerror(rc) << '\n';
    }
    if (const int rc = ares_library_init(ARES_LIB_INIT_ALL); rc != ARES_SUCCESS) {
        std::cerr << "ares_library_init failed: " << ares_strerror(rc) << '\n';
    }
}

KIVOGlobalInitializers::KIVOGlobalInitializersContext::~KIVOGlobalInitializersContext() {
    curl_global_cleanup();
}

}  // namespace kivo::libcommon
