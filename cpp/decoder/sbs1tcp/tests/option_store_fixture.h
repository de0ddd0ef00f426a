/*
 * Gives a test process-wide command-line options and scratch files that go away with their scope.
 * The option singleton borrows pointers into the strings held by the option fixture, so options
 * are read while that fixture is alive. A second fixture alive at the same time would replace the
 * first one's arguments, and whichever ended first would empty the store for both.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <libcommon/options.h>

// Fills the process's option store with a command line and an empty file map for one test,
// and empties it again afterwards.
class OptionStore {
public:
    explicit OptionStore(std::vector<std::string> arguments) : m_arguments(std::move(arguments)) {
        m_arguments.insert(m_arguments.begin(), "kivofeed");
        // The pointers are taken only after the program name is inserted, since inserting moves
        // the strings.
        for (auto& argument : m_arguments) {
            m_argv.push_back(argument.data());
        }
        m_argv.push_back(nullptr);
        auto& store = libcommon_impl::ArgsData::instance();
        store.argv = m_argv.data();
        // Counts the strings, not the closing null pointer: one argument gives argc 2 and three
        // pointers.
        store.argc = static_cast<int>(m_arguments.size());
        store.values.clear();
    }
    ~OptionStore() {
        auto& store = libcommon_impl::ArgsData::instance();
        store.argv = nullptr;
        store.argc = 0;
        store.values.clear();
    }
    OptionStore(const OptionStore&) = delete;
    OptionStore& operator=(const OptionStore&) = delete;

private:
    std::vector<std::string> m_arguments;
    std::vector<char*> m_argv;
};

// A fresh directory, removed with its contents afterwards.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kivo_app_XXXXXX").string();
        // mkdtemp writes the chosen name over the six X characters in place, so the pattern must
        // be a writable string.
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}
