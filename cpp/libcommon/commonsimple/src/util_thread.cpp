// The registry of thread names, and the kernel's name of each thread.

#include "libcommon/util_thread.h"

#include <pthread.h>
#include <sys/prctl.h>

namespace util {

namespace {
// The kernel keeps 16 bytes of a thread's name, the terminator included.
constexpr std::size_t kMaxThreadName = 15;
}  // namespace

std::mutex g_name_mutex;
std::map<unsigned long, std::string> g_util_thread_map;

void util_thread_set_name(std::string name) {
    const std::lock_guard lock(g_name_mutex);
    std::string& entry = g_util_thread_map[static_cast<unsigned long>(::pthread_self())];
    entry = name.substr(0, kMaxThreadName);
    ::prctl(PR_SET_NAME, entry.c_str(), 0, 0, 0);
}

std::string util_thread_get_name() {
    const std::lock_guard lock(g_name_mutex);
    const auto found = g_util_thread_map.find(static_cast<unsigned long>(::pthread_self()));
    return found != g_util_thread_map.end() ? found->second : std::string();
}

}  // namespace util
