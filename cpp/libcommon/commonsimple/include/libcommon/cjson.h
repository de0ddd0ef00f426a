#pragma once

// A small, lenient JSON reader for the service's answers and the cached feed
// configuration. Every scalar is kept as text (strings unescaped, numbers as
// written, true as "1", false and null as "0"); readers look members up by name
// and convert the text themselves. Escapes are RFC 8259's, \uXXXX written as
// UTF-8 with U+0000 left out (texts end at a NUL); any other escaped character
// stands for itself, and a lone surrogate or a \u without four hexadecimal digits
// is a syntax error. A lookup that finds nothing hands out one shared, read-only
// empty node, so lookups can be chained without null checks.

#include <cstdint>
#include <memory>
#include <string_view>

// What a node holds; the values are the ones readers have always compared with.
enum class cjson_type : std::int32_t {
    value = 0,    // a scalar: its text is in `value`
    array = 1,    // unnamed (or, leniently, named) items in `child`
    object = 2,   // named members in `child`
    missing = 3,  // the shared empty node of failed lookups; parsing never makes it
};

class cjsonnode {
public:
    // Null for array items and the empty node; "root" for a document.
    std::unique_ptr<char[]> name;
    // The scalar's text; null for objects, arrays and the empty node.
    std::unique_ptr<char[]> value;
    // Objects and arrays: offset in the parsed text of the first byte after the
    // opening bracket, and of the closing bracket. 0 for scalars.
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    std::int32_t count = 0;
    // First child; the children follow one another through `next`, in document order.
    std::unique_ptr<cjsonnode> child;
    std::unique_ptr<cjsonnode> next;
    cjson_type type = cjson_type::value;

    // An empty node, typed missing when asked to be.
    constexpr explicit cjsonnode(bool missing = false) noexcept
        : type(missing ? cjson_type::missing : cjson_type::value) {}
    // A scalar node whose name (is_name) or else value is a copy of `text`.
    cjsonnode(const char* text, bool is_name);
    // Would otherwise bind to the bool constructor and drop the text.
    cjsonnode(const char* text) = delete;
    ~cjsonnode();

    cjsonnode(const cjsonnode&) = delete;
    cjsonnode& operator=(const cjsonnode&) = delete;

    // First child named `key` (byte comparison), else the shared empty node. Never null.
    [[nodiscard]] const cjsonnode* operator[](const char* key) const;
    // First child named `key`, else null.
    [[nodiscard]] const cjsonnode* single_child(const char* key) const;
    // The node `n` steps further along the sibling list (n <= 0: this node).
    // Throws std::runtime_error "cjson::index out of bounds!" past the last sibling.
    [[nodiscard]] const cjsonnode* index(int n) const;
    // The text of the child named `key`; an empty text when it has none or is absent.
    [[nodiscard]] const char* node_text(const char* key, bool warn = false) const;

    // Replace the field with a copy of `text` (null clears it).
    void setname(const char* text);
    void setvalue(const char* text);
    // Appends `node` at the end of the child list and takes ownership of it.
    cjsonnode* addchild(std::unique_ptr<cjsonnode> node);
    // Frees name, value and the whole subtree; `count` becomes 0.
    void destroy() noexcept;
};

// A parsed document: the root node, named "root", typed object or array after a
// successful parse. A failed parse leaves the document empty (no children, typed
// value), so every lookup then yields the empty node.
class cjson : public cjsonnode {
public:
    cjson();

    // Parse a private copy of `text`; 1 on success, 0 on a syntax error. A NUL byte
    // ends the text. The tree never refers to the text afterwards.
    [[nodiscard]] int parse_cc(const char* text);
    [[nodiscard]] int parse_cc(std::string_view text);
    // Parse the NUL-terminated `text` in place: strings are unescaped where they stand.
    [[nodiscard]] int parse_nd(char* text);

private:
    void clear();
};
