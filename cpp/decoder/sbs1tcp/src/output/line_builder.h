// Fixed-buffer text building, so a frame's output lines cost no allocation.

#pragma once

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string_view>

namespace kivo::decoder::output {

// Text built with printf formats into a fixed buffer, so a frame's lines cost no allocation.
// A piece that does not fit marks the text as cut, and the caller drops it.
template <std::size_t Capacity>
class LineBuilder {
public:
    [[gnu::format(printf, 2, 3)]] void add(const char* format, ...) {
        if (m_cut) {
            return;
        }
        va_list args;
        va_start(args, format);
        const int written = std::vsnprintf(m_text.data() + m_size, Capacity - m_size, format, args);
        va_end(args);
        if (written < 0 || static_cast<std::size_t>(written) >= Capacity - m_size) {
            m_cut = true;
            return;
        }
        m_size += static_cast<std::size_t>(written);
    }
    void add(std::string_view text) {
        if (m_cut || text.size() >= Capacity - m_size) {
            m_cut = true;
            return;
        }
        text.copy(m_text.data() + m_size, text.size());
        m_size += text.size();
        m_text[m_size] = '\0';
    }

    bool cut() const { return m_cut; }
    std::string_view view() const { return {m_text.data(), m_size}; }

private:
    std::array<char, Capacity> m_text{};
    std::size_t m_size = 0;
    bool m_cut = false;
};

}  // namespace kivo::decoder::output
