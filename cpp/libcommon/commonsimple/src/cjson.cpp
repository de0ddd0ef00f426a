// The lenient JSON reader: parsing text into the node tree, and member lookups in it.

#include <libcommon/cjson.h>
#include <libcommon/console_logger.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

// Objects and arrays may nest this deep (the root counts as one level); deeper
// input is a syntax error rather than a stack overflow.
constexpr int kMaxDepth = 64;

// A number or literal token keeps at most 29 characters and its terminator.
constexpr std::size_t kMaxTokenLength = 29;
using TokenBuffer = std::array<char, 32>;

// Never destroyed, so a lookup made while other statics are torn down still finds
// it; constant-initialised, so one made before main does too.
union EmptyNodeStorage {
    cjsonnode node;
    constexpr EmptyNodeStorage() : node(true) {}
    ~EmptyNodeStorage() {}
};
constinit const EmptyNodeStorage cjsnode_empty;

// Bytes are compared unsigned: 0x80 and above are never blanks.
bool is_blank(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x01 && byte <= 0x20;
}

bool is_quote(char c) {
    return c == '"' || c == '\'';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The characters that start a number or one of the literals true, false and null.
bool starts_token(char c) {
    return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'f' || c == 'n' || c == 't';
}

// What may follow a number; it is left to the container loop.
bool ends_token(char c) {
    return c == ',' || c == ']' || c == '}' || is_blank(c);
}

std::unique_ptr<char[]> copy_text(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    const std::size_t size = std::strlen(text) + 1;
    auto copy = std::make_unique_for_overwrite<char[]>(size);
    std::memcpy(copy.get(), text, size);
    return copy;
}

// Frees a sibling chain with all its subtrees without recursion, so neither a long
// list nor a deep tree built through addchild can exhaust the stack: a node's child
// list is rotated in front of the node, and only childless nodes are ever deleted.
void release_chain(std::unique_ptr<cjsonnode> head) noexcept {
    while (head) {
        if (head->child) {
            std::unique_ptr<cjsonnode> first = std::move(head->child);
            head->child = std::move(first->next);
            first->next = std::move(head);
            head = std::move(first);
        } else {
            head = std::move(head->next);
        }
    }
}

// The first non-blank position, or null at the end of the text.
char* cu_skipws(char* at) {
    while (is_blank(*at)) {
        ++at;
    }
    return *at == '\0' ? nullptr : at;
}

char unescape(char c) {
    switch (c) {
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return c;  // a quote, backslash, slash or anything else stands for itself
    }
}

// The value of the four hexadecimal digits at `at`; nothing when one is missing. A NUL is no
// digit, so a text that ends among them is never read past.
std::optional<std::uint32_t> read_hex4(const char* at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = at[i];
        std::uint32_t digit = 0;
        if (is_digit(c)) {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value << 4 | digit;
    }
    return value;
}

constexpr std::uint32_t kHighSurrogates = 0xD800;
constexpr std::uint32_t kLowSurrogates = 0xDC00;
constexpr std::uint32_t kSurrogatesEnd = 0xE000;

// Writes the code point as UTF-8 at `out`; returns the position after it.
char* put_utf8(char* out, std::uint32_t code_point) {
    const auto put = [&out](std::uint32_t byte) { *out++ = static_cast<char>(byte); };
    if (code_point < 0x80) {
        put(code_point);
    } else if (code_point < 0x800) {
        put(0xC0 | code_point >> 6);
        put(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        put(0xE0 | code_point >> 12);
        put(0x80 | (code_point >> 6 & 0x3F));
        put(0x80 | (code_point & 0x3F));
    } else {
        put(0xF0 | code_point >> 18);
        put(0x80 | (code_point >> 12 & 0x3F));
        put(0x80 | (code_point >> 6 & 0x3F));
        put(0x80 | (code_point & 0x3F));
    }
    return out;
}

struct Decoded {
    char* last;  // the escape's last character
    char* out;   // where the text goes on
};

// Decodes the escape whose "u" is at `u`, with the low half that must follow a high surrogate,
// into `out`. Nothing when a digit is missing or a surrogate is not half of a pair. U+0000 is
// left out: the decoded text ends at its NUL. The UTF-8 is never longer than the escape, so
// the text can be decoded where it stands.
std::optional<Decoded> decode_u_escape(char* u, char* out) {
    std::optional<std::uint32_t> code_point = read_hex4(u + 1);
    char* last = u + 4;
    if (!code_point || (*code_point >= kLowSurrogates && *code_point < kSurrogatesEnd)) {
        return std::nullopt;
    }
    if (*code_point >= kHighSurrogates && *code_point < kLowSurrogates) {
        if (last[1] != '\\' || last[2] != 'u') {
            return std::nullopt;
        }
        const std::optional<std::uint32_t> low = read_hex4(last + 3);
        if (!low || *low < kLowSurrogates || *low >= kSurrogatesEnd) {
            return std::nullopt;
        }
        code_point = 0x10000 + ((*code_point - kHighSurrogates) << 10) + (*low - kLowSurrogates);
        last += 6;
    }
    return Decoded{last, *code_point == 0 ? out : put_utf8(out, *code_point)};
}

// Reads the string whose opening quote (double or single) is at `at`. Its unescaped
// text is written over the buffer from the opening quote on, ending with a NUL; the
// result is the position after the closing quote, or null when the text ends first
// or holds a malformed escape.
char* cu_read_quoted(char* at) {
    const char quote = *at;
    char* out = at;
    for (char* in = at + 1;; ++in) {
        char c = *in;
        if (c == '\0') {
            return nullptr;
        }
        if (c == quote) {
            *out = '\0';
            return in + 1;
        }
        if (c == '\\') {
            c = *++in;
            if (c == '\0') {
                return nullptr;
            }
            if (c == 'u') {
                const std::optional<Decoded> decoded = decode_u_escape(in, out);
                if (!decoded) {
                    return nullptr;
                }
                in = decoded->last;
                out = decoded->out;
                continue;
            }
            c = unescape(c);
        }
        *out++ = c;
    }
}

struct Literal {
    std::string_view spelling;
    const char* text;
};
constexpr std::array<Literal, 3> kLiterals{{{"true", "1"}, {"false", "0"}, {"null", "0"}}};

// Reads a number or literal token at `at` into `out`. Returns the position of the
// character after it (not consumed), or null on a malformed token.
char* cu_read_number(char* at, TokenBuffer& out) {
    for (const Literal& literal : kLiterals) {
        if (*at == literal.spelling.front()) {
            // strncmp stops at the text's NUL, so a cut literal is never read past.
            if (std::strncmp(at, literal.spelling.data(), literal.spelling.size()) != 0) {
                return nullptr;
            }
            std::strcpy(out.data(), literal.text);
            return at + literal.spelling.size();
        }
    }
    std::size_t length = 0;
    bool seen_dot = false;
    bool seen_x = false;
    for (;; ++at) {
        const char c = *at;
        if (c == '.') {
            if (seen_dot || seen_x) {
                return nullptr;
            }
            seen_dot = true;
        } else if (c == 'x') {
            if (length != 1 || seen_dot) {
                return nullptr;
            }
            seen_x = true;
        } else if (!is_digit(c) && c != '+' && c != '-' && c != 'e') {
            break;
        }
        if (length == kMaxTokenLength) {
            return nullptr;
        }
        out[length++] = c;
    }
    if (length == 0 || !ends_token(*at)) {
        return nullptr;
    }
    out[length] = '\0';
    return at;
}

// Recursive descent over a NUL-terminated text that it rewrites in place.
class Parser {
public:
    explicit Parser(const char* text) : m_text(text) {}

    // Fills `node` (already typed array or object) from the text after its opening
    // bracket. Returns the position after the closing bracket, or null on a syntax
    // error (the children read so far stay in `node`).
    char* parse_node(cjsonnode& node, char* at, int depth) {
        const bool is_array = node.type == cjson_type::array;
        const char closing = is_array ? ']' : '}';
        node.begin = offset(at);
        // The tail of the child list, so appending stays linear in long arrays.
        std::unique_ptr<cjsonnode>* tail = &node.child;
        for (;;) {
            at = cu_skipws(at);
            if (at == nullptr) {
                return nullptr;
            }
            const char c = *at;
            if (c == closing) {
                node.end = offset(at);
                return at + 1;
            }
            if (c == ',') {
                // Repeated and trailing commas are accepted, a leading one is not.
                if (node.count == 0) {
                    return nullptr;
                }
                ++at;
                continue;
            }
            auto item = std::make_unique<cjsonnode>();
            if (is_quote(c)) {
                at = read_quoted_item(*item, at, closing, is_array, depth);
            } else if (is_array) {
                at = read_value(*item, at, depth);
            } else {
                return nullptr;
            }
            if (at == nullptr) {
                return nullptr;
            }
            *tail = std::move(item);
            tail = &(*tail)->next;
            ++node.count;
        }
    }

private:
    // A string in a container: a member name when a colon follows (in arrays too),
    // else, in an array only, an unnamed string item.
    char* read_quoted_item(cjsonnode& item, char* at, char closing, bool is_array, int depth) {
        char* const text = at;
        char* after = cu_read_quoted(at);
        if (after == nullptr || (after = cu_skipws(after)) == nullptr) {
            return nullptr;
        }
        if (*after == ':') {
            item.name = copy_text(text);
            at = cu_skipws(after + 1);
            return at == nullptr ? nullptr : read_value(item, at, depth);
        }
        if (is_array && (*after == closing || *after == ',')) {
            item.value = copy_text(text);
            return after;
        }
        return nullptr;
    }

    // A value at `at`: a string, a number or literal, or a nested object or array.
    char* read_value(cjsonnode& item, char* at, int depth) {
        const char c = *at;
        if (is_quote(c)) {
            char* const after = cu_read_quoted(at);
            if (after != nullptr) {
                item.value = copy_text(at);
            }
            return after;
        }
        if (starts_token(c)) {
            TokenBuffer token;
            char* const after = cu_read_number(at, token);
            if (after != nullptr) {
                item.value = copy_text(token.data());
            }
            return after;
        }
        if (c == '{' || c == '[') {
            if (depth >= kMaxDepth) {
                return nullptr;
            }
            item.type = c == '{' ? cjson_type::object : cjson_type::array;
            return parse_node(item, at + 1, depth + 1);
        }
        return nullptr;
    }

    // Texts longer than 32 bits can hold are refused before parsing starts.
    std::uint32_t offset(const char* at) const { return static_cast<std::uint32_t>(at - m_text); }

    const char* m_text;
};

}  // namespace

cjsonnode::cjsonnode(const char* text, bool is_name) {
    (is_name ? name : value) = copy_text(text);
}

cjsonnode::~cjsonnode() {
    destroy();
    release_chain(std::move(next));
}

const cjsonnode* cjsonnode::single_child(const char* key) const {
    if (key == nullptr) {
        return nullptr;
    }
    for (const cjsonnode* node = child.get(); node != nullptr; node = node->next.get()) {
        if (node->name && std::strcmp(node->name.get(), key) == 0) {
            return node;
        }
    }
    return nullptr;
}

const cjsonnode* cjsonnode::operator[](const char* key) const {
    const cjsonnode* found = single_child(key);
    return found != nullptr ? found : &cjsnode_empty.node;
}

const cjsonnode* cjsonnode::index(int n) const {
    const cjsonnode* node = this;
    for (int step = 0; step < n; ++step) {
        node = node->next.get();
        if (node == nullptr) {
            throw std::runtime_error("cjson::index out of bounds!");
        }
    }
    return node;
}

const char* cjsonnode::node_text(const char* key, bool warn) const {
    const cjsonnode* found = single_child(key);
    if (found == nullptr) {
        if (warn) {
            kivo::libcommon::debug("cjsonnode::node_text() - missing {}", key);
        }
        return "";
    }
    return found->value ? found->value.get() : "";
}

void cjsonnode::setname(const char* text) {
    name = copy_text(text);
}

void cjsonnode::setvalue(const char* text) {
    value = copy_text(text);
}

cjsonnode* cjsonnode::addchild(std::unique_ptr<cjsonnode> node) {
    if (!node) {
        return nullptr;
    }
    std::unique_ptr<cjsonnode>* slot = &child;
    while (*slot) {
        slot = &(*slot)->next;
    }
    *slot = std::move(node);
    ++count;
    return slot->get();
}

void cjsonnode::destroy() noexcept {
    name.reset();
    value.reset();
    release_chain(std::move(child));
    count = 0;
}

cjson::cjson() {
    setname("root");
}

void cjson::clear() {
    release_chain(std::move(child));
    value.reset();
    if (!name || std::strcmp(name.get(), "root") != 0) {
        setname("root");
    }
    count = 0;
    begin = 0;
    end = 0;
    type = cjson_type::value;
}

int cjson::parse_cc(const char* text) {
    if (text == nullptr) {
        clear();
        return 0;
    }
    return parse_cc(std::string_view(text));
}

int cjson::parse_cc(std::string_view text) {
    std::string copy(text);
    return parse_nd(copy.data());
}

int cjson::parse_nd(char* text) {
    clear();
    if (text == nullptr ||
        std::uint64_t{std::strlen(text)} > std::numeric_limits<std::uint32_t>::max()) {
        return 0;
    }
    char* const at = cu_skipws(text);
    if (at == nullptr || (*at != '{' && *at != '[')) {
        return 0;
    }
    type = *at == '{' ? cjson_type::object : cjson_type::array;
    if (Parser(text).parse_node(*this, at + 1, 1) == nullptr) {
        clear();
        return 0;
    }
    return 1;
}
