// The status monitor's values rendered as text and as JSON.

#include <libcommon/impl/monitor_impl.h>

#include <fmt/format.h>

namespace libcommon_impl {

// Turns the monitor's stored keys and values into two text forms: one key="value" line per entry,
// or a single JSON object. Both walk the same map with m_mutex held for the whole walk, so no
// setter can change the result midway. The JSON form sends keys and values alike through the
// escaper, which appends to the buffer it is given; the plain form escapes nothing.
void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        // Judged as unsigned so UTF-8 bytes pass through unchanged on every platform.
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    fmt::format_to(std::back_inserter(out), "\\u{:04x}", byte);
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

std::string MonitorImpl::toString() const {
    std::lock_guard lock(m_mutex);
    std::string out;
    for (const auto& [key, value] : m_values) {
        out += key;
        out += "=\"";
        out += value;
        out += "\"\r\n";
    }
    return out;
}

// Numbers are quoted too, so a counter at 5 comes out as "5"; an empty store gives {}.
std::string MonitorImpl::toJSON() const {
    std::lock_guard lock(m_mutex);
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : m_values) {
        if (!first) {
            out += ',';
        }
        first = false;
        append_json_string(out, key);
        out += ':';
        append_json_string(out, value);
    }
    out += '}';
    return out;
}

}  // namespace libcommon_impl
