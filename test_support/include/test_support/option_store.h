// Fills the process's option store for one test and empties it afterwards.

#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <libcommon/options.h>

// Fills the process's option store with a command line and file values for one test, and
// empties it again afterwards.
class OptionStore {
public:
    explicit OptionStore(std::vector<std::string> arguments,
                         std::unordered_map<std::string, std::string> file_values = {})
        : m_arguments(std::move(arguments)) {
        m_arguments.insert(m_arguments.begin(), "kivofeed");
        for (auto& argument : m_arguments) {
            m_pointers.push_back(argument.data());
        }
        m_pointers.push_back(nullptr);
        libcommon_impl::ArgsData& store = libcommon_impl::ArgsData::instance();
        store.argv = m_pointers.data();
        store.argc = static_cast<std::int32_t>(m_arguments.size());
        store.values = std::move(file_values);
    }
    ~OptionStore() {
        libcommon_impl::ArgsData& store = libcommon_impl::ArgsData::instance();
        store.argv = nullptr;
        store.argc = 0;
        store.values.clear();
    }
    OptionStore(const OptionStore&) = delete;
    OptionStore& operator=(const OptionStore&) = delete;

private:
    std::vector<std::string> m_arguments;
    std::vector<char*> m_pointers;
};
