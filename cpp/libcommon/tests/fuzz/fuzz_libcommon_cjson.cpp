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

// Walks one container level by level; nesting is bounded, so recursion is too.
void check_node(const cjsonnode& node, std::size_t size, int depth) {
    check(node.type != cjson_type::missing);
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
        check_node(*c, size, depth + 1);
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
        check_node(doc, size, 1);
    } else {
        check(doc.child == nullptr && doc.count == 0 && doc.type == cjson_type::value);
        check(doc["result"]->type == cjson_type::missing);
    }
    return 0;
}
