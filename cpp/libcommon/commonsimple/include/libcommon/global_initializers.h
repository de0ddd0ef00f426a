#pragma once

// The once-per-process set-up of the network libraries.

namespace kivo::libcommon {

// Initialises libcurl and c-ares once per process, however many places construct one. Construct
// it before the first HTTP client or name look-up; libcurl is cleaned up at process exit.
class KIVOGlobalInitializers {
public:
    KIVOGlobalInitializers();

private:
    struct KIVOGlobalInitializersContext {
        KIVOGlobalInitializersContext();
        ~KIVOGlobalInitializersContext();
        KIVOGlobalInitializersContext(const KIVOGlobalInitializersContext&) = delete;
        KIVOGlobalInitializersContext& operator=(const KIVOGlobalInitializersContext&) = delete;
    };
};

}  // namespace kivo::libcommon
