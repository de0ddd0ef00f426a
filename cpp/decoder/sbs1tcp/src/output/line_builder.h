// Fixed-buffer text building, so a frame's output lines cost no allocation.

#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kivo::decoder::output {

// Text formatted into a fixed buffer, so a frame's lines cost no allocation. A piece that does
// not fit marks the text as cut, and the caller drops it.
template <std::size_t Capacity>
class LineBuilder {
public:
    template <typename... Args>
    void add(fmt::format_string<Args...> format, Args&&... args) {
        if (m_cut) {
            return;
        }
        const std::size_t room = Capacity - m_size;
        const auto written =
            fmt::format_to_n(m_text.data() + m_size, room, format, std::forward<Args>(args)...)
                .size;
        // One byte stays unused, so a line is cut at the same length as it always was.
        if (written >= room) {
            m_cut = true;
            return;
        }
        m_size += written;
    }
    void append(std::string_view text) {
        if (m_cut || text.size() >= Capacity - m_size) {
            m_cut = true;
            return;
        }
        text.copy(m_text.data() + m_size, text.size());
        m_size += text.size();
    }

    bool cut() const { return m_cut; }
    std::string_view view() const { return {m_text.data(), m_size}; }

private:
    std::array<char, Capacity> m_text;
    std::size_t m_size = 0;
    bool m_cut = false;
};

}  // namespace kivo::decoder::output
