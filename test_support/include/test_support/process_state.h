// What the tests of child processes ask of /proc.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace test_support {

// Alive and not yet a zombie: a killed process whose parent has not reaped it no longer runs.
inline bool is_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return false;
    }
    const auto state_at = text.rfind(") ");
    return state_at != std::string::npos && state_at + 2 < text.size() &&
           text[state_at + 2] != 'Z' && text[state_at + 2] != 'X';
}

}  // namespace test_support
