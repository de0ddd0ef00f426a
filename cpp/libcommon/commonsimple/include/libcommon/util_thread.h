#pragma once

// Thread names, as logs and crash reports show them.

#include <map>
#include <mutex>
#include <string>

namespace util {

// Names given to threads, by pthread_t; entries are never removed, so a later thread that gets
// the same pthread_t sees the old name until it names itself. Guarded by g_name_mutex.
extern std::mutex g_name_mutex;
extern std::map<unsigned long, std::string> g_util_thread_map;

// Registers the calling thread's name, cut to 15 characters (the kernel's limit), and sets it
// as the kernel's thread name.
void util_thread_set_name(std::string name);

// The calling thread's registered name, or an empty text.
std::string util_thread_get_name();

}  // namespace util
