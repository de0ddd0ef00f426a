// Feeds arbitrary bytes to the JSON reader and checks the tree it builds.
#include <libcommon/cjson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Whether the text is well-formed UTF-8: no overlong form, surrogate or code point past
// U+10FFFF. Worked out from the code points, not from the byte ranges the program uses.
bool well_formed_utf8(std::string_view text) {
    constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
        const unsigned char lead = byte(at);
        std::size_t length = 1;
        std::uint32_t code_point = lead;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code_point = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code_point = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code_point = lead & 0x07u;
        } else if (lead >= 0x80) {
            return false;
        }
        if (length > 1) {
            if (at + length > text.size()) {
                return false;
            }
            for (std::size_t i = 1; i < length; ++i) {
                if ((byte(at + i) & 0xC0) != 0x80) {
                    return false;
                }
                code_point = code_point << 6 | (byte(at + i) & 0x3Fu);
            }
            if (code_point < kSmallest[length] || code_point > 0x10FFFF ||
                (code_point >= 0xD800 && code_point < 0xE000)) {
                return false;
            }
        }
        at += length;
    }
    return true;
}

// Decoding never breaks UTF-8: well-formed input gives well-formed names and values.
void check_text(const char* text, bool utf8_input) {
    if (text != nullptr && utf8_input) {
        check(well_formed_utf8(text));
    }
}

// Walks one container level by level; nesting is bounded, so recursion is too.
void check_node(const cjsonnode& node, std::size_t size, int depth, bool utf8_input) {
    check(node.type != cjson_type::missing);
    check_text(node.name.get(), utf8_input);
    check_text(node.value.get(), utf8_input);
    if (node.type == cjson_type::value) {
        // A scalar may sit one level below the deepest container.
        check(depth <= 65);
        check(node.value != nullptr && node.child == nullptr && node.count == 0);
        check(node.begin == 0 && node.end == 0);
        return;
    }
    check(depth <= 64);
    check(node.value == nullptr);
    check(node.begin <= node.end && node.end < size);
    std::int32_t children = 0;
    for (const cjsonnode* c = node.child.get(); c != nullptr; c = c->next.get()) {
        ++children;
        if (c->name) {
            // The first member of that name is what a lookup finds.
            const cjsonnode* found = node[c->name.get()];
            check(found->name && std::strcmp(found->name.get(), c->name.get()) == 0);
        }
        check_node(*c, size, depth + 1, utf8_input);
    }
    check(children == node.count);
    // A miss yields the shared empty node, whose lookups miss again.
    const cjsonnode* probe = node["probe"];
    if (probe->type == cjson_type::missing) {
        check(probe->name == nullptr && probe->value == nullptr && probe->child == nullptr);
        check((*probe)["probe"] == probe);
    } else {
        check(probe->name && std::strcmp(probe->name.get(), "probe") == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    cjson doc;
    if (doc.parse_cc(text) == 1) {
        check(doc.type == cjson_type::object || doc.type == cjson_type::array);
        check_node(doc, size, 1, well_formed_utf8(text));
    } else {
        check(doc.child == nullptr && doc.count == 0 && doc.type == cjson_type::value);
        check(doc["result"]->type == cjson_type::missing);
    }
    return 0;
}
